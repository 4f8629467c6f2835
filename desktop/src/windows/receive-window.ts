// Received content (window `receive`). The inbox of the popover shows this
// window and sends it "transfer-incoming" with a transfer id; the window
// shows the receive of that transfer (transfer/receive-transfer.ts: the row,
// its envelope, the sender check, the object's download and decryption)
// as it goes: the decrypting view, then the content or the error. With
// Auto Download on in the settings, a received image or file is also saved
// into the download folder at once, under a name no file there has yet.
// Its reports are the error view and short toasts; it shows no dialog but
// the save dialog.

import { escapeHtml } from '../html';
import { DRAWINGS, lineIcon } from '../line-icon';
import { isPassingFailure } from '../session/passing-failure';
import { DEFAULT_DOWNLOAD_PATH, isAbsolutePath, LOCAL_SETTINGS_KEY } from '../settings/local-settings';
import { errorText, invoke } from '../shell/core';
import { save } from '../shell/dialog';
import { listen } from '../shell/event';
import { exists, writeFile, writeTextFile } from '../shell/fs';
import { shellOpen } from '../shell/opener';
import { downloadDir, join } from '../shell/path';
import { markPhase } from '../transfer/phase-marks';
import { receiveTransfer, releaseReceivedBytes, type ReceivedPayload, type ReceivedTransfer } from '../transfer/receive-transfer';
import { emitTransferFlowEnded, TRANSFER_INCOMING_EVENT } from '../window-events';
import { hideOnCloseRequest, type WindowClass } from './window-class';

export { isAbsolutePath };

/** The decrypting view stays up at least this long on success. */
export const MIN_DECRYPTING_MS = 1_200;
export const TOAST_MS = 2_000;
const LINK_DISPLAY_LENGTH = 120;
const SANITIZED_NAME_LENGTH = 80;
const EXTENSION_LENGTH = 12;
/** Names tried for one saved file ("name.ext", "name (1).ext", ...) before giving up. */
export const FREE_NAME_ATTEMPTS = 1_000;

/** A member of the stored settings, when they are an object; nothing for anything unreadable. */
function readSetting(key: string): unknown {
  try {
    const text = localStorage.getItem(LOCAL_SETTINGS_KEY);
    if (!text) return undefined;
    const settings: unknown = JSON.parse(text);
    if (typeof settings !== 'object' || settings === null) return undefined;
    return (settings as Record<string, unknown>)[key];
  } catch {
    return undefined;
  }
}

/** The download folder of the settings, when one is stored as a non-empty string. */
export function readDownloadPathSetting(): string | undefined {
  const path = readSetting('downloadPath');
  return typeof path === 'string' && path !== '' ? path : undefined;
}

/** Whether Auto Download is on: stored as true, read anew for every transfer. */
export function readAutoDownloadSetting(): boolean {
  return readSetting('autoDownload') === true;
}

/** The folder chosen in the settings when it is absolute, else the user's Downloads folder. */
export async function resolveDownloadDir(): Promise<string> {
  const chosen = readDownloadPathSetting();
  if (chosen !== undefined && chosen !== DEFAULT_DOWNLOAD_PATH && isAbsolutePath(chosen)) return chosen;
  return downloadDir();
}

/** An http or https URL (the scheme in any letter case). */
export function isHttpUrl(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/** Letters, digits, ".", "_" and "-" only (each other run becomes one "_"), at most 80 characters; "received" for nothing. */
export function sanitizeFileName(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, SANITIZED_NAME_LENGTH) || 'received';
}

/** The received name's last component (after its last "/", "\" or ":"), or "received" for none, "." or "..". */
export function saveFileName(receivedName: string): string {
  const last = receivedName.split(/[\\/:]/).pop() ?? '';
  return last === '' || last === '.' || last === '..' ? 'received' : last;
}

/**
 * The name a received file is saved under without a dialog: its last
 * component, without control characters and without leading dots (a file
 * sent from elsewhere never lands hidden, say as a shell's start-up file
 * when the download folder is the home folder); "received" for nothing.
 */
export function autoSaveFileName(receivedName: string): string {
  const name = saveFileName(receivedName).replace(/[\u0000-\u001f\u007f]/g, '_').replace(/^\.+/, '');
  return name === '' ? 'received' : name;
}

/** "name.ext" as the n-th choice: "name (n).ext" ("name (n)" without an extension, ".env (n)" for a dot name). */
export function numberedFileName(name: string, n: number): string {
  if (n === 0) return name;
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

/**
 * Writes the bytes into the folder under the first of "name.ext",
 * "name (1).ext", ... that no file there has, never replacing one: the
 * write itself refuses a name taken meanwhile (another transfer saved at
 * the same moment), and the next name is tried. Resolves with the path
 * written; rejects with the write's error, or when every name is taken.
 */
export async function writeUnderFreeName(folder: string, name: string, bytes: Uint8Array): Promise<string> {
  for (let n = 0; n < FREE_NAME_ATTEMPTS; n++) {
    const path = await join(folder, numberedFileName(name, n));
    if (await exists(path)) continue;
    try {
      await writeFile(path, bytes, { createNew: true });
      return path;
    } catch (err) {
      if (errorText(err).endsWith(': File exists')) continue;
      throw err;
    }
  }
  throw new Error(`No free name for ${name} in ${folder}`);
}

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Icons: fixed markup, line drawings in the colour given.

const ICON = {
  copy: '<rect x="9" y="9" width="13" height="13" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>',
  save: '<path d="M19 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h11l5 5v11a2 2 0 0 1-2 2z"/><path d="M17 21v-8H7v8M7 3v5h8"/>',
  open: '<path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"/><path d="M15 3h6v6M10 14 21 3"/>',
  globe: DRAWINGS.globe,
  monitor: DRAWINGS.monitor,
  failed: '<circle cx="12" cy="12" r="10"/><path d="m15 9-6 6M9 9l6 6"/>',
};

const LOCK_ON_DISC =
  '<svg width="36" height="36" viewBox="0 0 36 36" aria-hidden="true"><circle cx="18" cy="18" r="18" fill="#00d4ff"/>' +
  '<g fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="11" y="16" width="14" height="10" rx="2"/><path d="M14 16v-3a4 4 0 0 1 8 0v3"/></g></svg>';

const actionButton = (id: string, style: 'primary' | 'secondary', label: string, iconBody?: string, disabled = false) =>
  `<button type="button" id="${id}" class="receive-action-btn receive-action-${style}"${disabled ? ' disabled' : ''}>` +
  `${iconBody ? lineIcon(18, 'currentColor', iconBody, { className: 'receive-action-btn-icon' }) : ''}<span>${label}</span></button>`;

/** Received content (window `receive`). */
export class ReceiveWindow implements WindowClass {
  /** The payload whose content view is on screen. */
  uiPayload: ReceivedPayload | null = null;
  private container: HTMLElement | null = null;
  // Close requests so far: a flow that sees one after its start drops what it received.
  private closes = 0;
  // The Saves, Opens and Auto Downloads under way, by the payload whose bytes they write.
  private readonly writing = new Map<ReceivedPayload, number>();

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    await hideOnCloseRequest('ReceiveWindow', () => this.dropContent());
    container.innerHTML = this.renderIdle();
    await listen<unknown>(TRANSFER_INCOMING_EVENT, (event) => {
      const payload = event.payload;
      const id = typeof payload === 'object' && payload !== null ? (payload as { transferId?: unknown }).transferId : undefined;
      if (typeof id !== 'string' || id === '') return;
      console.info('[ReceiveWindow] transfer-incoming', id);
      void this.loadAndDecrypt(container, id);
    });
  }

  /**
   * Closing the window lets go of what it shows: the payload (a file's
   * bytes can be tens of megabytes) and its view; the window is idle when it
   * shows again.
   */
  private dropContent(): void {
    this.closes += 1;
    const shown = this.uiPayload;
    this.uiPayload = null;
    if (this.container) this.container.innerHTML = this.renderIdle();
    this.letGo(shown);
  }

  /**
   * Gives back the bytes of a payload that is not on screen, unless a Save,
   * Open or Auto Download still writes them (the last of those lets go of
   * them when it ends).
   */
  private letGo(payload: ReceivedPayload | null): void {
    if (payload && payload !== this.uiPayload && !this.writing.has(payload)) releaseReceivedBytes(payload);
  }

  /** Runs a write of the payload's bytes; a payload no longer on screen lets go of them after it. */
  private async whileWriting<T>(payload: ReceivedPayload, write: () => Promise<T>): Promise<T> {
    this.writing.set(payload, (this.writing.get(payload) ?? 0) + 1);
    try {
      return await write();
    } finally {
      const left = this.writing.get(payload)! - 1;
      if (left > 0) this.writing.set(payload, left);
      else this.writing.delete(payload);
      this.letGo(payload);
    }
  }

  renderIdle(): string {
    return `
      <div class="receive-root receive-root-idle">
        <div class="receive-idle-card">
          <div class="receive-idle-title">Ready</div>
          <div class="receive-idle-sub">Content sent from your other devices will show here.</div>
        </div>
      </div>`;
  }

  renderDecrypting(): string {
    return `
      <div class="receive-root">
        <div class="receive-window-inner">
          <div class="receive-decrypting">
            <div class="receive-lock-animation">
              <div class="receive-lock-circle"></div>
              <div class="receive-lock-icon">${LOCK_ON_DISC}</div>
            </div>
            <div class="receive-decrypting-text">Decrypting…</div>
            <div class="receive-progress-bar"><div class="receive-progress-fill"></div></div>
          </div>
        </div>
      </div>`;
  }

  renderError(message: string): string {
    return `
      <div class="receive-root">
        <div class="receive-window-inner">
          <div class="receive-header">
            <div class="receive-header-icon">${lineIcon(22, '#ff453a', ICON.failed)}</div>
            <div class="receive-header-info">
              <div class="receive-header-title">Could not open</div>
              <div class="receive-header-meta">Encrypted transfer</div>
            </div>
          </div>
          <div class="receive-error-body">${escapeHtml(message)}</div>
        </div>
      </div>`;
  }

  renderPayload(senderName: string, payload: ReceivedPayload): string {
    return `
      <div class="receive-root">
        <div class="receive-window-inner receive-window-scroll">
          <div class="receive-header">
            <div class="receive-header-icon">${lineIcon(22, '#00d4ff', ICON.monitor)}</div>
            <div class="receive-header-info">
              <div class="receive-header-title">From ${escapeHtml(senderName)}</div>
              <div class="receive-header-meta">Just now</div>
            </div>
          </div>
          <div class="receive-content-area">${this.renderPreview(payload)}</div>
          <div class="receive-actions-bar">${this.renderActions(payload)}</div>
        </div>
      </div>`;
  }

  private renderPreview(payload: ReceivedPayload): string {
    switch (payload.kind) {
      case 'text':
        return `<div class="receive-preview-card receive-text-preview"><div class="receive-preview-text">${escapeHtml(payload.body)}</div></div>`;
      case 'link': {
        const shown =
          payload.body.length <= LINK_DISPLAY_LENGTH ? payload.body : `${payload.body.slice(0, LINK_DISPLAY_LENGTH - 3)}…`;
        // Only an http or https link gets an address at all.
        const href = isHttpUrl(payload.body) ? ` href="${escapeHtml(payload.body)}"` : '';
        return (
          '<div class="receive-preview-card receive-link-preview">' +
          `<a id="receive-link-card" class="receive-link-card"${href}>` +
          `<span class="receive-link-favicon">${lineIcon(36, '#00d4ff', ICON.globe)}</span>` +
          `<span class="receive-link-info"><div class="receive-link-title">${escapeHtml(shown)}</div><div class="receive-link-url">${escapeHtml(shown)}</div></span>` +
          `${lineIcon(16, '#8e8e93', ICON.open)}</a></div>`
        );
      }
      case 'image':
        return (
          '<div class="receive-preview-card receive-preview-card-media">' +
          `<div class="receive-image-wrap"><img class="receive-image-preview" alt="${escapeHtml(payload.name)}" /></div>` +
          `<div class="receive-file-meta-line">${escapeHtml(payload.name)}</div></div>`
        );
      case 'file':
        return (
          '<div class="receive-preview-card"><div class="receive-file-inline">' +
          `<div class="receive-file-inline-name">${escapeHtml(payload.name)}</div>` +
          `<div class="receive-file-inline-mime">${escapeHtml(payload.mime)}</div></div></div>`
        );
    }
  }

  private renderActions(payload: ReceivedPayload): string {
    switch (payload.kind) {
      case 'text':
        return actionButton('receive-copy-btn', 'secondary', 'Copy', ICON.copy) + actionButton('receive-save-btn', 'primary', 'Save to file', ICON.save);
      case 'link':
        return (
          actionButton('receive-copy-btn', 'secondary', 'Copy URL', ICON.copy) +
          actionButton('receive-open-browser-btn', 'primary', 'Open', undefined, !isHttpUrl(payload.body))
        );
      case 'image':
      case 'file':
        return actionButton('receive-open-btn', 'secondary', 'Open', ICON.open) + actionButton('receive-save-btn', 'primary', 'Save to file', ICON.save);
    }
  }

  /**
   * One receive flow: the decrypting view at once, then the content (no
   * sooner than 1,200 ms after the start) or the error (as soon as it
   * happens); after a close request meanwhile, neither. With Auto Download
   * on, a received image or file is then saved as well (also when the
   * window was closed meanwhile). Then tells the popover that the flow has
   * ended. Never fails.
   */
  async loadAndDecrypt(container: HTMLElement, transferId: string): Promise<void> {
    markPhase('receive.start');
    container.innerHTML = this.renderDecrypting();
    const minimum = delay(MIN_DECRYPTING_MS);
    const closes = this.closes;
    let received: ReceivedTransfer;
    try {
      received = await receiveTransfer(transferId);
      await minimum;
      if (this.closes === closes) {
        const replaced = this.uiPayload;
        this.uiPayload = received.payload;
        container.innerHTML = this.renderPayload(received.senderName, received.payload);
        this.attachContentListeners();
        markPhase('shown');
        this.letGo(replaced);
      }
    } catch (err) {
      if (this.closes === closes) container.innerHTML = this.renderError(errorText(err));
      this.flowEnded(transferId, isPassingFailure(err));
      return;
    }
    const { payload } = received;
    if ('bytes' in payload && readAutoDownloadSetting()) await this.whileWriting(payload, () => this.autoDownload(payload));
    // Not on screen when the window was closed meanwhile.
    this.letGo(payload);
    this.flowEnded(transferId, false);
  }

  /**
   * Tells the popover's inbox that the flow of the transfer has ended: it
   * hands over the next transfer it caught up, and offers this one again at
   * its next catch-up when `retry` (the flow failed for a reason that
   * passes, before the content was read).
   */
  private flowEnded(transferId: string, retry: boolean): void {
    emitTransferFlowEnded({ transferId, retry }).catch((err) => console.warn('[ReceiveWindow] flow end not told:', errorText(err)));
  }

  /** Auto Download: the received image or file saved into the download folder, no dialog; the content stays on screen. */
  async autoDownload(payload: { name: string; bytes: Uint8Array }): Promise<void> {
    try {
      await writeUnderFreeName(await resolveDownloadDir(), autoSaveFileName(payload.name), payload.bytes);
      this.showToast('Saved');
    } catch (err) {
      this.showToast(`Save failed: ${errorText(err)}`);
    }
  }

  /** Writes the bytes into the download folder under a fresh sanitised name and opens the file. */
  async writeToDownloadDirAndOpen(bytes: Uint8Array, receivedName: string): Promise<void> {
    const folder = await resolveDownloadDir();
    const path = await join(folder, `zorvu-recv-${Date.now()}-${sanitizeFileName(receivedName)}`);
    await writeFile(path, bytes);
    await invoke('open_file', { path });
  }

  async defaultSavePath(fileName: string): Promise<string> {
    return join(await resolveDownloadDir(), fileName);
  }

  /** The text after the received name's last "." (at most 12 characters, lower-cased); "bin" without one. */
  saveDialogExtension(receivedName: string): string {
    const dot = receivedName.lastIndexOf('.');
    if (dot <= 0 || dot === receivedName.length - 1) return 'bin';
    return receivedName.slice(dot + 1, dot + 1 + EXTENSION_LENGTH).toLowerCase();
  }

  attachContentListeners(): void {
    const container = this.container;
    if (!container) return;
    const image = container.querySelector<HTMLImageElement>('.receive-image-preview');
    if (image && this.uiPayload?.kind === 'image') image.src = this.uiPayload.dataUrl;
    const on = (id: string, handler: (event: Event) => void) => container.querySelector(`#${id}`)?.addEventListener('click', handler);

    on('receive-copy-btn', () => {
      const payload = this.uiPayload;
      if (payload?.kind !== 'text' && payload?.kind !== 'link') return;
      invoke('copy_to_clipboard', { text: payload.body }).then(
        () => this.showToast('Copied'),
        (err) => console.warn('[ReceiveWindow] copy failed:', errorText(err)),
      );
    });
    on('receive-save-btn', () => void this.saveToFile());
    on('receive-open-btn', () => {
      const payload = this.uiPayload;
      if (!payload || !('bytes' in payload)) return;
      this.whileWriting(payload, () => this.writeToDownloadDirAndOpen(payload.bytes, payload.name)).catch((err) =>
        this.showToast(`Open failed: ${errorText(err)}`),
      );
    });
    on('receive-open-browser-btn', () => this.openLink());
    on('receive-link-card', (event) => {
      event.preventDefault();
      this.openLink();
    });
  }

  private openLink(): void {
    const payload = this.uiPayload;
    if (payload?.kind !== 'link' || !isHttpUrl(payload.body)) return;
    shellOpen(payload.body).catch((err) => console.warn('[ReceiveWindow] open link failed:', errorText(err)));
  }

  private async saveToFile(): Promise<void> {
    const payload = this.uiPayload;
    if (!payload || payload.kind === 'link') return;
    await this.whileWriting(payload, () => this.saveToPath(payload));
  }

  /** Save to file: the save dialog, then the write to the path chosen; a toast says how it went. */
  private async saveToPath(payload: Exclude<ReceivedPayload, { kind: 'link' }>): Promise<void> {
    try {
      if (!('bytes' in payload)) {
        const path = await save({ defaultPath: await this.defaultSavePath('received.txt'), filters: [{ name: 'Text', extensions: ['txt'] }] });
        if (!path) return;
        await writeTextFile(path, payload.body);
      } else {
        const path = await save({
          defaultPath: await this.defaultSavePath(saveFileName(payload.name)),
          filters: [{ name: 'File', extensions: [this.saveDialogExtension(payload.name)] }],
        });
        if (!path) return;
        markPhase('save.start');
        await writeFile(path, payload.bytes);
        markPhase('save.end');
      }
      this.showToast('Saved');
    } catch (err) {
      this.showToast(`Save failed: ${errorText(err)}`);
    }
  }

  /** A short note at the bottom of the window, as plain text, for 2 s; outside the container, so renders keep it. */
  showToast(text: string): void {
    const toast = document.createElement('div');
    toast.className = 'receive-toast';
    toast.textContent = text;
    document.body.appendChild(toast);
    setTimeout(() => toast.remove(), TOAST_MS);
  }
}
