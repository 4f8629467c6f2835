import { escapeHtml } from '../html';
import { addShellClass, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

/** The transfer history (window `transfer-history`). Stand-in: the frame with an empty list body. */
export class TransferHistoryWindow implements WindowClass {
  async mount(container: HTMLElement): Promise<void> {
    addShellClass(container, 'is-transfer-history-shell');
    container.innerHTML = `
      <div class="transfer-history-window">
        <div class="th-toolbar">
          <div class="th-filters" id="th-filters">
            <button type="button" class="th-chip th-chip-active" data-filter="all">All</button>
            <button type="button" class="th-chip" data-filter="sent">Sent</button>
            <button type="button" class="th-chip" data-filter="received">Received</button>
          </div>
          <button type="button" class="th-refresh th-refresh-ghost" id="th-refresh" title="Refresh" aria-label="Refresh" disabled>
            <span class="th-refresh-static">↻</span>
          </button>
        </div>
        <div class="th-body" id="th-body">
          <div class="th-empty">
            <div class="th-empty-title">Transfer History</div>
            <div class="th-empty-sub">${escapeHtml(NOT_YET_AVAILABLE)}</div>
          </div>
        </div>
      </div>`;
  }
}
