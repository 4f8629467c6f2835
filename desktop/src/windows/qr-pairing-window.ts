import { escapeHtml } from '../html';
import { addShellClass, NOT_YET_AVAILABLE, type WindowClass } from './window-class';

/** The QR pairing window (window `qr-pairing`). Stand-in: the card frame. */
export class QRPairingWindow implements WindowClass {
  async mount(container: HTMLElement): Promise<void> {
    addShellClass(container, 'is-qr-pairing-shell');
    container.innerHTML = `
      <div class="pairing-window-card">
        <div class="pairing-window-header">
          <h1 class="pairing-window-title">Pair new device</h1>
        </div>
        <div class="pairing-window-body">
          <p class="pairing-qr-instruction">${escapeHtml(NOT_YET_AVAILABLE)}</p>
        </div>
      </div>`;
  }
}
