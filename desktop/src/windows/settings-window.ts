import { escapeHtml } from '../html';
import { addShellClass, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

/** The settings window (window `settings`). Stand-in: the frame with one row. */
export class SettingsWindow implements WindowClass {
  async mount(container: HTMLElement): Promise<void> {
    addShellClass(container, 'is-settings-shell');
    container.innerHTML = `
      <div class="settings-window">
        <div class="settings-content">
          <div class="settings-list">
            <div class="setting-item setting-item-last">
              <div class="setting-info">
                <div class="setting-label">Settings</div>
                <div class="setting-desc">${escapeHtml(NOT_YET_AVAILABLE)}</div>
              </div>
            </div>
          </div>
        </div>
      </div>`;
  }
}
