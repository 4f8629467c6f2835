import { escapeHtml } from '../html';
import { reportError } from '../report-error';
import { getVersion } from '../shell/app';
import { showNotification } from '../shell/notification';
import { exit } from '../shell/process';
import { getCurrentWindow } from '../shell/window';
import { addLocalAuthListener, onAuthChanged, onDevicesRefresh, type AuthChangedPayload } from '../window-events';
import { NOT_YET_AVAILABLE, type WindowClass } from './window-class';

/** The application version as shown in the popover: trimmed, "—" when unknown. */
async function versionText(): Promise<string> {
  try {
    return (await getVersion()).trim() || '—';
  } catch {
    return '—';
  }
}

/**
 * The tray popover (window `main`). This stand-in keeps the popover's
 * listeners and refresh cycle and shows the header, the version and Quit;
 * the account strip, the devices and quick send come with the popover itself.
 */
export class MainPopoverWindow implements WindowClass {
  private container: HTMLElement | null = null;

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    addLocalAuthListener(() => void this.refresh());
    await onAuthChanged((payload) => void this.handleAuthChanged(payload));
    await onDevicesRefresh(() => void this.refresh());
    getCurrentWindow()
      .onFocusChanged((focused) => {
        if (focused) void this.refresh();
      })
      .catch((err) => console.error('[MainPopoverWindow] focus listener failed:', err));
    await this.refresh();
  }

  private async handleAuthChanged(payload: AuthChangedPayload): Promise<void> {
    await this.refresh();
    if (typeof payload.toast === 'string' && payload.toast !== '') {
      await showNotification('Zorvu', payload.toast).catch((err) =>
        console.error('[MainPopoverWindow] notification failed:', err),
      );
    }
  }

  private async refresh(): Promise<void> {
    this.render(await versionText());
  }

  private render(version: string): void {
    if (!this.container) return;
    this.container.innerHTML = `
      <div class="popover-shell">
        <button type="button" class="popover-backdrop" id="popover-backdrop" aria-label="Close"></button>
        <div class="menu-popup">
          <div class="popup-header">
            <div class="header-row">
              <div class="app-info">
                <img class="app-icon-img" src="/logo.png" alt="" width="32" height="32">
                <div>
                  <div class="app-name">Zorvu</div>
                  <div class="app-status" id="app-version">${escapeHtml(version)}</div>
                </div>
              </div>
            </div>
          </div>
          <div class="empty-state">${escapeHtml(NOT_YET_AVAILABLE)}</div>
          <div class="menu-items">
            <div class="menu-item danger" id="quit-btn" role="button" tabindex="0">Quit</div>
          </div>
        </div>
      </div>`;
    this.attach();
  }

  private attach(): void {
    const root = this.container;
    if (!root) return;
    root.querySelector('#popover-backdrop')?.addEventListener('click', () => {
      getCurrentWindow().hide().catch(() => undefined);
    });
    root.querySelector('#quit-btn')?.addEventListener('click', () => {
      exit(0).catch(reportError);
    });
  }
}
