import { escapeHtml } from '../html';
import { listen } from '../shell/event';
import { SEND_OPEN_EVENT, type SendContentType } from '../window-events';
import { hideOnCloseRequest, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

const CONTENT_TYPES: { type: SendContentType; label: string }[] = [
  { type: 'text', label: 'Text' },
  { type: 'url', label: 'URL' },
  { type: 'image', label: 'Image' },
  { type: 'file', label: 'File' },
];

function contentTypeOf(payload: unknown): SendContentType | null {
  const value = typeof payload === 'object' && payload !== null ? (payload as { contentType?: unknown }).contentType : null;
  return CONTENT_TYPES.find((c) => c.type === value)?.type ?? null;
}

/** The send window (window `send`). Stand-in: the frame, the content-type switch and the event hook-up. */
export class SendWindow implements WindowClass {
  private container: HTMLElement | null = null;
  private contentType: SendContentType = 'text';

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    await hideOnCloseRequest('SendWindow');
    await listen<unknown>(SEND_OPEN_EVENT, (e) => {
      const type = contentTypeOf(e.payload);
      if (!type) return;
      this.contentType = type;
      void this.reload();
    });
    await this.reload();
  }

  private async reload(): Promise<void> {
    this.render();
  }

  private render(): void {
    if (!this.container) return;
    const tabs = CONTENT_TYPES.map(({ type, label }) => {
      const active = type === this.contentType ? ` send-type-tab-active send-type-tab-bg-${type}` : '';
      return `<button type="button" class="send-type-tab${active}" data-type="${type}"><span class="send-type-tab-label">${escapeHtml(label)}</span></button>`;
    }).join('');
    this.container.innerHTML = `
      <div class="send-root">
        <div class="send-header">
          <div class="send-header-lead"></div>
          <div class="send-header-title">Send</div>
          <button type="button" class="send-send-btn send-send-btn-disabled" disabled>Send</button>
        </div>
        <div class="send-scroll">
          <div class="send-type-row">${tabs}</div>
          <div class="send-input-area"><p class="send-muted">${escapeHtml(NOT_YET_AVAILABLE)}</p></div>
        </div>
      </div>`;
  }
}
