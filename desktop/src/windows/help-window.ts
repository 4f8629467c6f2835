import { escapeHtml } from '../html';
import { addShellClass, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

/** The help window (window `help`). Stand-in: the frame with one section. */
export class HelpWindow implements WindowClass {
  async mount(container: HTMLElement): Promise<void> {
    addShellClass(container, 'is-help-shell');
    container.innerHTML = `
      <div class="help-window">
        <div class="help-scroll">
          <div class="help-content">
            <h2 class="help-section-title">Help Center</h2>
            <div class="help-faq-list">
              <div class="help-faq-item">
                <div class="help-faq-text"><div class="help-faq-a">${escapeHtml(NOT_YET_AVAILABLE)}</div></div>
              </div>
            </div>
          </div>
          <div class="help-scroll-pad"></div>
        </div>
      </div>`;
  }
}
