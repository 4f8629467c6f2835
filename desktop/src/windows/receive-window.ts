import { escapeHtml } from '../html';
import { listen } from '../shell/event';
import { TRANSFER_INCOMING_EVENT } from '../window-events';
import { hideOnCloseRequest, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

function transferIdOf(payload: unknown): string | null {
  const id = typeof payload === 'object' && payload !== null ? (payload as { transferId?: unknown }).transferId : null;
  return typeof id === 'string' && id !== '' ? id : null;
}

/** Received content (window `receive`). Stand-in: the idle view and the event hook-up. */
export class ReceiveWindow implements WindowClass {
  private container: HTMLElement | null = null;

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    await hideOnCloseRequest('ReceiveWindow');
    this.renderCard('Ready', 'Content sent from your other devices will show here.');
    await listen<unknown>(TRANSFER_INCOMING_EVENT, (e) => {
      if (transferIdOf(e.payload)) this.renderCard('Transfer received', NOT_YET_AVAILABLE);
    });
  }

  private renderCard(title: string, sub: string): void {
    if (!this.container) return;
    this.container.innerHTML = `
      <div class="receive-root receive-root-idle">
        <div class="receive-idle-card">
          <div class="receive-idle-title">${escapeHtml(title)}</div>
          <div class="receive-idle-sub">${escapeHtml(sub)}</div>
        </div>
      </div>`;
  }
}
