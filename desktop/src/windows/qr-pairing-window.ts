// The QR pairing window (label `qr-pairing`): shows the pairing code that a
// phone scans, the state of the flow on a status line and short
// instructions; the header button starts a fresh channel. A device that the
// service reports paired shows "Device paired", asks `main` to reload its
// devices and closes the window 750 ms later; a sign-in by the phone closes
// it at once. The window has no close handling of its own: closing it ends
// its page, and with it the flow's timers and realtime connection.

import { escapeHtml } from '../html';
import { lineIcon } from '../line-icon';
import { beginPairing, pollIntervalFor, type PairingMode } from '../pairing/pairing-channel';
import { startPairingWakeup } from '../pairing/pairing-wakeup';
import {
  checkAddDeviceStatus as runAddDeviceStatusCheck,
  checkReverseStatus as runReverseStatusCheck,
  type AddDeviceHost,
  type DesktopAuthHost,
} from '../pairing/status-checks';
import { errorText, invoke } from '../shell/core';
import { getCurrentWindow } from '../shell/window';
import { emitDevicesRefresh } from '../window-events';
import { addShellClass, type WindowClass } from './window-class';

export type NetworkMessageKind = 'clear' | 'warn' | 'error';

/** How long the paired card stays before the window closes. */
export const CLOSE_AFTER_PAIRED_MS = 750;

export const MISSING_QR_CONTAINER = 'Missing #qr-code container';

const SKELETON_SIZE = 13;

const TEXTS = {
  title: 'Pair new device',
  refreshLabel: 'Refresh QR code',
  validity: 'Valid for 5 minutes',
  tipsTitle: 'How to connect',
  firstTip: 'Open Zorvu on your mobile device.',
  thirdTip: 'Point the camera at this QR code.',
  pairedTitle: 'Device paired',
  pairedSub: 'This desktop is on your account. You can close this window.',
  retry: 'Try again',
} as const;

// Per mode: the instruction under the code and the second tip (markup: the app's button names in bold).
const MODE_TEXTS: Record<PairingMode, { instruction: string; secondTipHtml: string }> = {
  add_device: {
    instruction: 'Scan this code with Zorvu on your phone.',
    secondTipHtml: 'Use <strong>Scan</strong> or <strong>Add device</strong> in the app.',
  },
  desktop_auth: {
    instruction: 'If your phone is signed in, scan to pair and sign in.',
    secondTipHtml: escapeHtml('You must be signed in on the phone.'),
  },
};

const REFRESH_ICON = lineIcon(16, 'currentColor', '<path d="M21 12a9 9 0 0 1-15.5 6.2"/><path d="M3 12a9 9 0 0 1 15.5-6.2"/><path d="M18.5 2v4h-4"/><path d="M5.5 22v-4h4"/>');
const SPINNER_ICON = lineIcon(18, 'currentColor', '<path d="M12 3a9 9 0 1 1-9 9"/>', { className: 'pairing-header-refresh-spinner', strokeWidth: 2.5 });
const CLOCK_ICON = lineIcon(16, 'currentColor', '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>', { className: 'pairing-timer-icon' });
const CHECK_ICON = lineIcon(40, 'currentColor', '<circle cx="12" cy="12" r="10"/><path d="M7.5 12.5l3 3 6-6.5"/>');

/** Whether cell i (row r, column c) of the placeholder grid is lit. */
function skeletonCellLit(i: number, r: number, c: number): boolean {
  return (i * 17 + r * 3 + c * 5) % 5 !== 0;
}

/** The shimmer delay of cell i: repeats every 9 cells, 0.00 s to 0.56 s. */
export function skeletonDelay(i: number): string {
  return `${((i % 9) * 0.07).toFixed(2)}s`;
}

/**
 * Gives every placeholder cell under `root` its shimmer delay. The page's
 * security policy ignores style attributes in markup, so the custom
 * property is set through the cells' style properties.
 */
function applySkeletonDelays(root: ParentNode): void {
  for (const grid of root.querySelectorAll('.pairing-qr-skeleton')) {
    grid.querySelectorAll<HTMLElement>('.pairing-qr-skeleton-cell').forEach((cell, i) => {
      cell.style.setProperty('--pairing-skeleton-delay', skeletonDelay(i));
    });
  }
}

export class QRPairingWindow implements WindowClass, AddDeviceHost, DesktopAuthHost {
  qrPayload = '';
  mode: PairingMode = 'add_device';
  pollSecret = '';
  channelId = '';
  wakeupTeardown: (() => void) | null = null;
  addDevicePairedHandled = false;
  refreshInFlight = false;
  /** A status check of this flow has started the sign-in with its code. */
  private signInClaimed = false;
  /**
   * The flow's realtime warning. It stands on the status line for the
   * whole flow: a good status answer brings it back instead of an empty
   * line, and a new view shows it again.
   */
  private realtimeWarning = '';
  /** Counts the flows started; a QR rendering that a newer flow overtook is dropped. */
  private flowSerial = 0;

  async mount(container: HTMLElement): Promise<void> {
    addShellClass(container, 'is-qr-pairing-shell');
    try {
      await this.setupFlow();
    } catch (err) {
      this.showErrorView(container, errorText(err));
      return;
    }
    this.showMainView(container);
    await this.generateQR();
  }

  teardownWakeup(): void {
    if (this.wakeupTeardown) {
      this.wakeupTeardown();
      this.wakeupTeardown = null;
    }
  }

  /** Puts the text (as text) on the status line; only a non-empty error is shown in red. */
  setNetworkMessage(text: string, kind: NetworkMessageKind = 'clear'): void {
    const line = document.getElementById('pairing-network-status');
    if (!line) return;
    if (kind === 'clear' && text === '' && this.realtimeWarning !== '') {
      text = this.realtimeWarning;
      kind = 'warn';
    }
    line.textContent = text;
    line.classList.toggle('pairing-network-status--error', kind === 'error' && text !== '');
  }

  /** The placeholder grid: 13 × 13 cells, 135 lit and 34 empty (cell 0 empty). */
  qrSkeletonHtml(): string {
    const cells: string[] = [];
    for (let r = 0; r < SKELETON_SIZE; r++) {
      for (let c = 0; c < SKELETON_SIZE; c++) {
        const lit = skeletonCellLit(SKELETON_SIZE * r + c, r, c);
        cells.push(`<span class="pairing-qr-skeleton-cell${lit ? ' pairing-qr-skeleton-cell--on' : ''}"></span>`);
      }
    }
    return `<div class="pairing-qr-skeleton" role="presentation" aria-hidden="true">${cells.join('')}</div>`;
  }

  setHeaderRefreshLoading(loading: boolean): void {
    const button = document.getElementById('header-refresh-btn');
    if (!(button instanceof HTMLButtonElement)) return;
    button.disabled = loading;
    button.classList.toggle('is-loading', loading);
    button.setAttribute('aria-busy', loading ? 'true' : 'false');
    button.innerHTML = loading ? SPINNER_ICON : REFRESH_ICON;
  }

  applyAddDevicePairedUi(): void {
    this.setNetworkMessage('', 'clear');
    document.querySelector('.pairing-qr-white')?.classList.add('pairing-qr-white--paired');
    const box = document.getElementById('qr-code');
    if (box) {
      box.innerHTML = `
        <div class="pairing-qr-paired-card" role="status">
          <div class="pairing-qr-paired-icon" aria-hidden="true">${CHECK_ICON}</div>
          <div class="pairing-qr-paired-title">${escapeHtml(TEXTS.pairedTitle)}</div>
          <div class="pairing-qr-paired-sub">${escapeHtml(TEXTS.pairedSub)}</div>
        </div>`;
    }
    for (const selector of ['.pairing-qr-instruction', '.pairing-timer-row']) {
      const line = document.querySelector<HTMLElement>(selector);
      if (line) line.style.display = 'none';
    }
  }

  /** Starts a new flow: a new channel in the mode the stored session gives, and its wake-ups. */
  async setupFlow(): Promise<void> {
    this.flowSerial += 1;
    this.addDevicePairedHandled = false;
    this.signInClaimed = false;
    this.realtimeWarning = '';
    this.teardownWakeup();
    const start = await beginPairing();
    this.mode = start.mode;
    this.pollSecret = start.pollSecret;
    this.channelId = start.channelId;
    this.qrPayload = start.qrPayload;
    const wakeup = await startPairingWakeup({
      channelId: start.channelId,
      mode: start.mode,
      pollIntervalMs: pollIntervalFor(start.mode),
      onPoll: () => (this.mode === 'add_device' ? this.checkAddDeviceStatus() : this.checkReverseStatus()),
      onRealtimeWarning: (text) => {
        this.realtimeWarning = text;
        this.setNetworkMessage(text, 'warn');
      },
      // The status check that follows a join clears the line when it answers.
      onRealtimeJoined: () => {
        this.realtimeWarning = '';
      },
    });
    this.wakeupTeardown = wakeup.teardown;
  }

  checkReverseStatus(): Promise<void> {
    return runReverseStatusCheck(this);
  }

  /** The add_device completion, on a "paired" status answer; runs once per flow. */
  async handleAddDevicePairedSuccess(): Promise<void> {
    if (this.addDevicePairedHandled) return;
    this.addDevicePairedHandled = true;
    this.teardownWakeup();
    this.applyAddDevicePairedUi();
    try {
      await emitDevicesRefresh();
    } catch (err) {
      console.error('[qr-pairing] emitDevicesRefresh failed:', err);
    }
    const win = getCurrentWindow();
    setTimeout(() => {
      void (async () => {
        try {
          await win.close();
        } catch (err) {
          console.error('[qr-pairing] window.close failed:', err);
          try {
            await win.hide();
          } catch (hideErr) {
            console.error('[qr-pairing] window.hide failed:', hideErr);
          }
        }
      })();
    }, CLOSE_AFTER_PAIRED_MS);
  }

  checkAddDeviceStatus(): Promise<void> {
    return runAddDeviceStatusCheck(this);
  }

  /** Fills the QR box with the code of the current payload, or with the error of its rendering. */
  async generateQR(): Promise<void> {
    const box = document.getElementById('qr-code');
    if (!box) throw new Error(MISSING_QR_CONTAINER);
    this.showSkeleton(box);
    const serial = this.flowSerial;
    let markup: string;
    try {
      markup = await invoke<string>('generate_qr_code', { data: this.qrPayload });
    } catch (err) {
      markup = `<div class="pairing-qr-error" role="alert">${escapeHtml(errorText(err))}</div>`;
    }
    // A pairing that completed meanwhile keeps its card; a newer flow has its own code.
    if (this.addDevicePairedHandled || serial !== this.flowSerial) return;
    box.innerHTML = markup;
  }

  renderError(message: string): string {
    return `
      <div class="pairing-window-card pairing-window-card--error">
        <div class="pairing-window-header">
          <h1 class="pairing-window-title">${escapeHtml(TEXTS.title)}</h1>
        </div>
        <div class="pairing-window-body">
          <div class="pairing-qr-error" role="alert">${escapeHtml(message)}</div>
          <button type="button" id="pairing-retry-btn" class="pairing-refresh-btn-retry">${escapeHtml(TEXTS.retry)}</button>
        </div>
      </div>`;
  }

  render(): string {
    const texts = MODE_TEXTS[this.mode];
    return `
      <div class="pairing-window-card">
        <div class="pairing-window-header">
          <h1 class="pairing-window-title">${escapeHtml(TEXTS.title)}</h1>
          <button type="button" id="header-refresh-btn" class="pairing-header-refresh-btn" aria-label="${escapeHtml(TEXTS.refreshLabel)}" aria-busy="false">${REFRESH_ICON}</button>
        </div>
        <div class="pairing-window-body">
          <div id="pairing-network-status" class="pairing-network-status" role="status" aria-live="polite"></div>
          <div class="pairing-qr-section">
            <div class="pairing-qr-white">
              <div id="qr-code" class="pairing-qr-inner">${this.qrSkeletonHtml()}</div>
            </div>
            <p class="pairing-qr-instruction">${escapeHtml(texts.instruction)}</p>
            <div class="pairing-timer-row">${CLOCK_ICON}<span>${escapeHtml(TEXTS.validity)}</span></div>
          </div>
          <div class="pairing-tips">
            <div class="pairing-tips-title">${escapeHtml(TEXTS.tipsTitle)}</div>
            <div class="pairing-tip-row"><span class="pairing-tip-num">1</span><span>${escapeHtml(TEXTS.firstTip)}</span></div>
            <div class="pairing-tip-row"><span class="pairing-tip-num">2</span><span>${texts.secondTipHtml}</span></div>
            <div class="pairing-tip-row"><span class="pairing-tip-num">3</span><span>${escapeHtml(TEXTS.thirdTip)}</span></div>
          </div>
        </div>
      </div>`;
  }

  attachListeners(): void {
    document.getElementById('header-refresh-btn')?.addEventListener('click', () => {
      this.onRefresh().catch((err) => console.error('[qr-pairing] refresh failed:', err));
    });
  }

  /** Starts a new flow; the old view stays, with the placeholder and the spinner, until it runs. */
  async onRefresh(): Promise<void> {
    if (this.refreshInFlight) return;
    const root = document.getElementById('app');
    if (!root) return;
    this.refreshInFlight = true;
    this.setHeaderRefreshLoading(true);
    const box = document.getElementById('qr-code');
    if (box) this.showSkeleton(box);
    this.teardownWakeup();
    try {
      await this.setupFlow();
    } catch (err) {
      this.setHeaderRefreshLoading(false);
      this.showErrorView(root, errorText(err));
      this.refreshInFlight = false;
      return;
    }
    this.showMainView(root);
    this.setHeaderRefreshLoading(true);
    try {
      await this.generateQR();
    } finally {
      this.setHeaderRefreshLoading(false);
      this.refreshInFlight = false;
    }
  }

  // The status checks' host.

  reportStatusError(text: string): void {
    this.setNetworkMessage(text, 'error');
  }

  clearStatus(): void {
    this.setNetworkMessage('', 'clear');
  }

  completeAddDevice(): Promise<void> {
    return this.handleAddDevicePairedSuccess();
  }

  claimSignIn(): boolean {
    if (this.signInClaimed) return false;
    this.signInClaimed = true;
    return true;
  }

  closeWindow(): Promise<void> {
    return getCurrentWindow().close();
  }

  private showSkeleton(box: HTMLElement): void {
    box.innerHTML = this.qrSkeletonHtml();
    applySkeletonDelays(box);
  }

  private showMainView(target: HTMLElement): void {
    target.innerHTML = this.render();
    applySkeletonDelays(target);
    this.attachListeners();
    if (this.realtimeWarning !== '') this.setNetworkMessage(this.realtimeWarning, 'warn');
  }

  private showErrorView(target: HTMLElement, message: string): void {
    target.innerHTML = this.renderError(message);
    document.getElementById('pairing-retry-btn')?.addEventListener('click', () => window.location.reload());
  }
}
