// The send window (window `send`): the kind of content (text, URL, image or
// file), the content itself and the target devices of one transfer. Every
// "send-open" from the popover's quick send reloads the session, this
// desktop's device row id and the account's devices, and selects every
// target again. The window is hidden, never closed, and keeps its content.
// Which targets are online it learns from the popover, which forwards the
// pulse map of its presence channel once asked and then at every change.

import { bytesToBase64 } from '../codec';
import { escapeHtml } from '../html';
import { deviceDrawing, DRAWINGS, lineIcon } from '../line-icon';
import { loadDeviceRowId, loadSession, type Session } from '../session/auth-store';
import { ensureFreshSession } from '../session/backend-client';
import { loadOrCreateTransferKeyPair } from '../session/key-pair';
import { fetchDevices, getWebOrigin, type Device } from '../session/web-service';
import { errorText, invoke } from '../shell/core';
import { message, open } from '../shell/dialog';
import { listen } from '../shell/event';
import { readFile, stat } from '../shell/fs';
import { showNotification } from '../shell/notification';
import { getCurrentWindow } from '../shell/window';
import { dropLaidOut, layOutForSealing } from '../transfer/file-cipher';
import { markPhase } from '../transfer/phase-marks';
import { mimeTypeForName, sendTransfer, transferKindOf, type SendContent } from '../transfer/send-transfer';
import { emitPresenceWanted, onPresence, SEND_OPEN_EVENT, type SendContentType } from '../window-events';
import { hideOnCloseRequest, type WindowClass } from './window-class';
import { isOnlineIn } from '../popover/presence';

export const MAX_TEXT_LENGTH = 10_000;
export const MAX_FILE_BYTES = 50 * 1024 * 1024;
export const PRESENCE_UI_TICK_MS = 1_000;

const DISPLAY_NAME = 'Zorvu';
const CONTENT_TYPES: readonly SendContentType[] = ['text', 'url', 'image', 'file'];
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'bmp'];

const isContentType = (value: unknown): value is SendContentType => CONTENT_TYPES.includes(value as SendContentType);

const messageOf = (err: unknown) => (err instanceof Error ? err.message : errorText(err));

/** A message dialog of kind error titled "Zorvu"; resolves when the user has closed it. */
async function showErrorDialog(text: string): Promise<void> {
  try {
    await message(text, { title: DISPLAY_NAME, kind: 'error' });
  } catch (err) {
    console.error('[SendWindow] error dialog failed:', errorText(err), text);
  }
}

const nameCollator = () => new Intl.Collator(undefined, { sensitivity: 'base' });
const idCollator = () => new Intl.Collator(undefined, { sensitivity: 'variant' });

/**
 * A new list sorted by name under the user's locale, letters differing only
 * in case or accents counting as equal; equal names by id, every difference
 * counting.
 */
export function sortDevicesByName(devices: readonly Device[]): Device[] {
  const byName = nameCollator();
  const byId = idCollator();
  return [...devices].sort((a, b) => byName.compare(a.name, b.name) || byId.compare(a.id, b.id));
}

/** The last piece of a path, split at "/" and "\"; "file" when it is empty. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() || 'file';
}

/** "<n> B" below 1 KB, else KB or MB with one decimal. */
export function formatByteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Icons: fixed markup, 24 × 24 line drawings.
const ICON = {
  globe: DRAWINGS.globe,
  check: '<path d="M20 6 9 17l-5-5"/>',
  bubble: '<path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"/>',
  link: DRAWINGS.link,
  picture: DRAWINGS.picture,
  clip: DRAWINGS.paperclip,
  clipboard: '<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>',
  bin: '<path d="M3 6h18M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6"/>',
  cross: '<path d="M18 6 6 18M6 6l12 12"/>',
  folder: '<path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z"/>',
  document: '<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z"/><path d="M14 2v6h6M16 13H8M16 17H8"/>',
  padlock: '<rect x="3" y="11" width="18" height="11" rx="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/>',
};

const TABS: Record<SendContentType, { label: string; icon: string; stroke: string }> = {
  text: { label: 'Text', icon: ICON.bubble, stroke: '#00d4ff' },
  url: { label: 'URL', icon: ICON.link, stroke: '#7b61ff' },
  image: { label: 'Image', icon: ICON.picture, stroke: '#ff9f0a' },
  file: { label: 'File', icon: ICON.clip, stroke: '#22c55e' },
};

function deviceIcon(type: string, stroke: string): string {
  return lineIcon(16, stroke, deviceDrawing(type));
}

/** The send window (window `send`). */
export class SendWindow implements WindowClass {
  container: HTMLElement | null = null;
  contentType: SendContentType = 'text';
  textContent = '';
  urlContent = '';
  imageName = '';
  imageBytes: Uint8Array | null = null;
  imageDataUrl: string | null = null;
  fileName = '';
  fileBytes: Uint8Array | null = null;
  devices: Device[] = [];
  selectedIds = new Set<string>();
  myDeviceRowId: string | null = null;
  loadingDevices = true;
  sending = false;
  session: Session | null = null;
  presenceUiTickId: ReturnType<typeof setInterval> | null = null;
  /**
   * The popover's pulse map as it last forwarded it: presence runs in the
   * popover only, and this window shows what the popover's list shows.
   */
  pulses: ReadonlyMap<string, number> = new Map();

  // A send is under way from a press that passes the first check to its end.
  private sendUnderWay = false;
  // The online display last drawn, so that the tick redraws only a change.
  private targetBlockMarkup = '';

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    // A file laid out for its send waits only while the window is open.
    await hideOnCloseRequest('SendWindow', () => dropLaidOut());
    await onPresence((pulses) => {
      this.pulses = pulses;
      this.refreshOnlineDisplay();
    });
    await emitPresenceWanted();
    await listen<unknown>(SEND_OPEN_EVENT, (event) => {
      const payload = event.payload;
      const contentType = typeof payload === 'object' && payload !== null ? (payload as { contentType?: unknown }).contentType : undefined;
      if (!isContentType(contentType)) return;
      this.contentType = contentType;
      this.layOutShownFile();
      this.refreshAll().catch((err) => console.error('[SendWindow] refresh failed:', errorText(err)));
    });
    await this.refreshAll();
  }

  async refreshAll(): Promise<void> {
    this.session = await loadSession();
    this.myDeviceRowId = await loadDeviceRowId();
    if (!this.session) this.stopPresenceUiTick();
    await this.loadDevices();
    this.render();
    if (this.session) this.syncPresenceUiTick();
  }

  async loadDevices(): Promise<void> {
    this.loadingDevices = true;
    this.render();
    if (!this.session) {
      this.devices = [];
      this.selectedIds = new Set();
      this.loadingDevices = false;
      this.render();
      return;
    }
    try {
      this.session = await ensureFreshSession(this.session);
      const listed = await fetchDevices(this.session);
      this.devices = listed.map((d) => ({ ...d, public_key: typeof d.public_key === 'string' ? d.public_key : null }));
      this.selectedIds = new Set(this.otherDevices().map((d) => d.id));
    } catch (err) {
      const text = messageOf(err);
      console.error('[SendWindow] loadDevices:', text);
      this.devices = [];
      this.selectedIds = new Set();
      await showErrorDialog(`Could not load devices: ${text}`);
    }
    this.loadingDevices = false;
    this.render();
  }

  /** The account's active devices other than this desktop, sorted by name. */
  otherDevices(): Device[] {
    const own = this.myDeviceRowId;
    return sortDevicesByName(this.devices.filter((d) => d.is_active !== false && (own === null || d.id !== own)));
  }

  private selectedTargets(): Device[] {
    return this.otherDevices().filter((d) => this.selectedIds.has(d.id));
  }

  canSend(): boolean {
    if (this.selectedTargets().length === 0) return false;
    switch (this.contentType) {
      case 'text':
        return this.textContent.trim() !== '';
      case 'url':
        return this.urlContent.trim() !== '' && this.isValidUrl(this.urlContent.trim());
      case 'image':
        return !!this.imageBytes && this.imageBytes.length > 0;
      case 'file':
        return !!this.fileBytes && this.fileBytes.length > 0;
    }
  }

  /** An absolute URL of any scheme. */
  isValidUrl(text: string): boolean {
    try {
      new URL(text);
      return true;
    } catch {
      return false;
    }
  }

  private sendDisabled(): boolean {
    return !this.session || !this.canSend() || this.sending || this.loadingDevices;
  }

  render(): void {
    const container = this.container;
    if (!container) return;
    // A render replaces the fields: the one being edited keeps its focus and selection.
    const active = document.activeElement as HTMLInputElement | HTMLTextAreaElement | null;
    const editing = active && container.contains(active) && (active.id === 'send-text-input' || active.id === 'send-url-input') ? active : null;
    const caret = editing ? { id: editing.id, start: editing.selectionStart, end: editing.selectionEnd } : null;

    this.targetBlockMarkup = this.renderTargetBlock();
    container.innerHTML = `
      <div class="send-root">
        <div class="send-header">
          <div class="send-header-lead" aria-hidden="true"></div>
          <div class="send-header-title">Send</div>
          ${this.renderSendButton()}
        </div>
        ${this.session ? '' : '<div class="send-banner-error">Sign in from the menu bar to send.</div>'}
        <div class="send-scroll">
          <div class="send-target-block">${this.targetBlockMarkup}</div>
          <div class="send-type-row">${CONTENT_TYPES.map((type) => this.renderTab(type)).join('')}</div>
          <div class="send-input-area"><div class="send-input-area-inner">${this.renderInputView()}</div></div>
          <div class="send-encryption-notice">
            ${lineIcon(14, '#34c759', ICON.padlock)}
            <span class="send-encryption-text">End-to-end encrypted transfer, content only visible to you and target devices</span>
          </div>
        </div>
      </div>`;

    // Field values and the image go in through the elements, never as parsed markup.
    const textArea = container.querySelector<HTMLTextAreaElement>('#send-text-input');
    if (textArea) textArea.value = this.textContent;
    const image = container.querySelector<HTMLImageElement>('.send-image-preview-img');
    if (image && this.imageDataUrl) image.src = this.imageDataUrl;
    if (caret) {
      const field = container.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${caret.id}`);
      if (field) {
        field.focus();
        try {
          field.setSelectionRange(caret.start, caret.end);
        } catch {
          // a URL field has no selection to restore
        }
      }
    }
    this.attachListeners();
  }

  private renderSendButton(): string {
    const disabled = this.sendDisabled();
    return `<button type="button" id="send-submit-btn" class="send-send-btn${disabled ? ' send-send-btn-disabled' : ''}"${disabled ? ' disabled' : ''}>${this.sending ? 'Sending…' : 'Send'}</button>`;
  }

  private renderTargetBlock(): string {
    const targets = this.otherDevices();
    const now = Date.now();
    let list: string;
    if (this.loadingDevices) list = '<div class="send-muted">Loading devices…</div>';
    else if (targets.length === 0) list = '<div class="send-muted">No other devices available</div>';
    else list = targets.map((d) => this.renderChip(d, isOnlineIn(this.pulses, d.id, now))).join('');
    const online = targets.filter((d) => isOnlineIn(this.pulses, d.id, now)).length;
    const count = targets.length > 0 ? `<div class="send-device-count">${online} ${online === 1 ? 'device' : 'devices'} online</div>` : '';
    return `<div class="send-target-label">Send to</div><div class="send-device-list">${list}</div>${count}`;
  }

  private renderChip(d: Device, online: boolean): string {
    const selected = this.selectedIds.has(d.id);
    const stroke = !online ? '#5a6578' : selected ? '#00d4ff' : '#8e8e93';
    const nameClass = !online
      ? 'send-device-chip-name send-device-chip-name-offline'
      : selected
        ? 'send-device-chip-name send-device-chip-name-selected'
        : 'send-device-chip-name';
    return (
      `<button type="button" class="send-device-chip${selected ? ' send-device-chip-selected' : ''}" data-device-id="${escapeHtml(d.id)}">` +
      `<span class="send-device-chip-icon">${deviceIcon(d.type, stroke)}</span>` +
      `<span class="${nameClass}">${escapeHtml(d.name)}</span>` +
      (selected ? lineIcon(14, '#00d4ff', ICON.check, { className: 'send-device-check' }) : '') +
      '</button>'
    );
  }

  private renderTab(type: SendContentType): string {
    const tab = TABS[type];
    const active = type === this.contentType;
    return (
      `<button type="button" class="send-type-tab${active ? ` send-type-tab-active send-type-tab-bg-${type}` : ''}" data-send-type="${type}">` +
      `<span class="send-type-tab-icon">${lineIcon(18, active ? tab.stroke : '#8e8e93', tab.icon)}</span>` +
      `<span class="send-type-tab-label">${tab.label}</span></button>`
    );
  }

  private charCountText(): string {
    return `${this.textContent.length.toLocaleString()} / ${MAX_TEXT_LENGTH.toLocaleString()}`;
  }

  private charCountClass(): string {
    return `send-char-count-inline${this.textContent.length >= MAX_TEXT_LENGTH ? ' send-char-count-at-limit' : ''}`;
  }

  private renderInputView(): string {
    switch (this.contentType) {
      case 'text':
        return `
          <div class="send-input-header">
            <div class="send-input-label-row">
              <span class="send-input-label">Text</span>
              <span id="send-char-count" class="${this.charCountClass()}">${this.charCountText()}</span>
            </div>
            <div class="send-input-header-actions">
              <button type="button" id="send-paste-text" class="send-icon-btn" title="Paste" aria-label="Paste from clipboard">${lineIcon(18, '#00d4ff', ICON.clipboard)}</button>
              <button type="button" id="send-clear-text" class="send-icon-btn" title="Clear" aria-label="Clear text">${lineIcon(18, '#8e8e93', ICON.bin)}</button>
            </div>
          </div>
          <textarea id="send-text-input" class="send-textarea" maxlength="${MAX_TEXT_LENGTH}" rows="8" placeholder="Type your text ...">${escapeHtml(this.textContent)}</textarea>`;
      case 'url': {
        const url = this.urlContent.trim();
        const preview =
          url !== '' && this.isValidUrl(url)
            ? `<div class="send-url-preview">
                <span class="send-url-preview-icon">${lineIcon(20, '#7b61ff', ICON.globe)}</span>
                <span class="send-url-preview-text">${escapeHtml(url)}</span>
                <button type="button" id="send-url-preview-clear" class="send-icon-btn" aria-label="Clear URL">${lineIcon(16, '#8e8e93', ICON.cross)}</button>
              </div>`
            : '';
        return `
          <div class="send-input-header">
            <div class="send-input-label-row"><span class="send-input-label">URL</span></div>
            <div class="send-input-header-actions">
              <button type="button" id="send-paste-url" class="send-icon-btn" title="Paste" aria-label="Paste from clipboard">${lineIcon(18, '#7b61ff', ICON.clipboard)}</button>
              <button type="button" id="send-clear-url" class="send-icon-btn" title="Clear" aria-label="Clear URL">${lineIcon(18, '#8e8e93', ICON.bin)}</button>
            </div>
          </div>
          <input id="send-url-input" class="send-url-input" type="url" value="${escapeHtml(this.urlContent)}" placeholder="Paste or type URL ..." />
          ${preview}`;
      }
      case 'image':
        if (!this.imageBytes || this.imageDataUrl === null) {
          return `
            <button type="button" id="send-upload-image" class="send-upload-area">
              <span class="send-upload-icon-wrap">${lineIcon(28, '#ff9f0a', ICON.picture)}</span>
              <span class="send-upload-title">Select Image</span>
              <span class="send-upload-desc">Tap to choose from your computer</span>
            </button>`;
        }
        return `
          <div class="send-image-preview-card">
            <div class="send-image-preview-frame"><img class="send-image-preview-img" alt="" /></div>
            <button type="button" id="send-remove-image" class="send-remove-fab" aria-label="Remove image">${lineIcon(16, '#ffffff', ICON.cross)}</button>
            <div class="send-preview-meta">
              <span class="send-preview-name">${escapeHtml(this.imageName)}</span>
              <span class="send-preview-size">${formatByteSize(this.imageBytes.length)}</span>
            </div>
          </div>`;
      case 'file':
        if (!this.fileBytes) {
          return `
            <button type="button" id="send-upload-file" class="send-upload-area">
              <span class="send-upload-icon-wrap">${lineIcon(28, '#22c55e', ICON.folder)}</span>
              <span class="send-upload-title">Select File</span>
              <span class="send-upload-desc">Tap to choose a file</span>
            </button>`;
        }
        return `
          <div class="send-file-card">
            <span class="send-file-card-icon">${lineIcon(28, '#22c55e', ICON.document)}</span>
            <div class="send-file-card-info">
              <div class="send-file-card-name">${escapeHtml(this.fileName)}</div>
              <div class="send-file-card-meta">${formatByteSize(this.fileBytes.length)}</div>
            </div>
            <button type="button" id="send-remove-file" class="send-icon-btn send-remove-file-btn" aria-label="Remove file">${lineIcon(16, '#8e8e93', ICON.cross)}</button>
          </div>`;
    }
  }

  attachListeners(): void {
    const container = this.container;
    if (!container) return;
    const on = (selector: string, event: string, handler: (el: HTMLElement) => void) => {
      container.querySelectorAll<HTMLElement>(selector).forEach((el) => el.addEventListener(event, () => handler(el)));
    };
    on('[data-send-type]', 'click', (el) => {
      const type = el.getAttribute('data-send-type');
      if (!isContentType(type)) return;
      this.contentType = type;
      this.render();
    });
    this.attachChipListeners();
    on('#send-text-input', 'input', (el) => this.onTextInput(el as HTMLTextAreaElement));
    on('#send-url-input', 'input', (el) => {
      this.urlContent = (el as HTMLInputElement).value;
      this.updateSendButtonState();
    });
    on('#send-upload-image', 'click', () => void this.pickImage());
    on('#send-upload-file', 'click', () => void this.pickFile());
    on('#send-remove-image', 'click', () => {
      this.clearImage();
      this.render();
    });
    on('#send-remove-file', 'click', () => {
      this.clearFile();
      this.render();
    });
    on('#send-paste-text', 'click', () => void this.pasteFromClipboard('text'));
    on('#send-clear-text', 'click', () => {
      this.clearSendField('text');
      this.render();
    });
    on('#send-paste-url', 'click', () => void this.pasteFromClipboard('url'));
    on('#send-clear-url, #send-url-preview-clear', 'click', () => {
      this.clearSendField('url');
      this.render();
    });
    on('#send-submit-btn', 'click', () => void this.handleSend());
  }

  private attachChipListeners(): void {
    this.container?.querySelectorAll<HTMLElement>('[data-device-id]').forEach((chip) =>
      chip.addEventListener('click', () => {
        const id = chip.getAttribute('data-device-id');
        if (!id) return;
        if (this.selectedIds.has(id)) this.selectedIds.delete(id);
        else this.selectedIds.add(id);
        this.render();
      }),
    );
  }

  private onTextInput(field: HTMLTextAreaElement): void {
    this.textContent = field.value.slice(0, MAX_TEXT_LENGTH);
    const counter = this.container?.querySelector('#send-char-count');
    if (counter) {
      counter.textContent = this.charCountText();
      counter.className = this.charCountClass();
    }
    this.updateSendButtonState();
  }

  updateSendButtonState(): void {
    const button = this.container?.querySelector<HTMLButtonElement>('#send-submit-btn');
    if (!button) return;
    const disabled = this.sendDisabled();
    button.disabled = disabled;
    button.classList.toggle('send-send-btn-disabled', disabled);
  }

  /** Lays the picked image or file of the kind shown out for sealing, as a pick does. */
  private layOutShownFile(): void {
    const content = this.contentToSend();
    if ('bytes' in content && content.bytes && content.bytes.length > 0) layOutForSealing(content.bytes);
  }

  clearImage(): void {
    dropLaidOut(this.imageBytes);
    this.imageBytes = null;
    this.imageDataUrl = null;
    this.imageName = '';
  }

  clearFile(): void {
    dropLaidOut(this.fileBytes);
    this.fileBytes = null;
    this.fileName = '';
  }

  clearSendField(kind: 'text' | 'url'): void {
    if (kind === 'text') this.textContent = '';
    else this.urlContent = '';
  }

  async pasteFromClipboard(kind: 'text' | 'url'): Promise<void> {
    let clip: unknown;
    try {
      clip = await invoke<string>('read_clipboard');
    } catch (err) {
      await showErrorDialog(messageOf(err));
      return;
    }
    if (typeof clip !== 'string' || clip === '') return;
    if (kind === 'text') {
      this.textContent = (this.textContent + clip).slice(0, MAX_TEXT_LENGTH);
    } else {
      const pasted = clip.trim();
      if (pasted !== '' && this.isValidUrl(pasted)) {
        this.urlContent = pasted;
      } else if (pasted !== '') {
        this.contentType = 'text';
        this.urlContent = '';
        this.textContent = pasted.slice(0, MAX_TEXT_LENGTH);
      }
    }
    this.render();
  }

  /**
   * Asks for a path and reads the file whole; one over 50 MB is refused
   * before it is read, by its size on disk (and again after the read, for a
   * file that grew meanwhile). A cancelled dialog does nothing.
   */
  private async pickBytes(filters?: { name: string; extensions: string[] }[]): Promise<{ path: string; bytes: Uint8Array } | null> {
    const picked: unknown = await open(filters ? { multiple: false, filters } : { multiple: false });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || path === '') return null;
    const tooLarge = () => new Error(`File is too large (max ${MAX_FILE_BYTES / (1024 * 1024)} MB).`);
    if ((await stat(path)).size > MAX_FILE_BYTES) throw tooLarge();
    markPhase('read.start');
    const bytes = await readFile(path);
    markPhase('read.end');
    if (bytes.length > MAX_FILE_BYTES) throw tooLarge();
    layOutForSealing(bytes);
    return { path, bytes };
  }

  async pickImage(): Promise<void> {
    try {
      const picked = await this.pickBytes([{ name: 'Images', extensions: IMAGE_EXTENSIONS }]);
      if (!picked) return;
      this.imageName = baseName(picked.path);
      this.imageBytes = picked.bytes;
      this.imageDataUrl = `data:${mimeTypeForName(this.imageName)};base64,${bytesToBase64(picked.bytes)}`;
      this.render();
    } catch (err) {
      await showErrorDialog(messageOf(err));
    }
  }

  async pickFile(): Promise<void> {
    try {
      const picked = await this.pickBytes();
      if (!picked) return;
      this.fileName = baseName(picked.path);
      this.fileBytes = picked.bytes;
      this.render();
    } catch (err) {
      await showErrorDialog(messageOf(err));
    }
  }

  syncPresenceUiTick(): void {
    this.stopPresenceUiTick();
    if (!this.session || !this.container) return;
    this.presenceUiTickId = setInterval(() => {
      if (!this.container || !this.session) {
        this.stopPresenceUiTick();
        return;
      }
      this.refreshOnlineDisplay();
    }, PRESENCE_UI_TICK_MS);
  }

  stopPresenceUiTick(): void {
    if (this.presenceUiTickId !== null) clearInterval(this.presenceUiTickId);
    this.presenceUiTickId = null;
  }

  /** Redraws the target block alone, and only when what it shows has changed. */
  private refreshOnlineDisplay(): void {
    const block = this.container?.querySelector<HTMLElement>('.send-target-block');
    if (!block) return;
    const markup = this.renderTargetBlock();
    if (markup === this.targetBlockMarkup) return;
    this.targetBlockMarkup = markup;
    block.innerHTML = markup;
    this.attachChipListeners();
  }

  /** The content of the current kind, fixed for one send. */
  private contentToSend(): SendContent {
    const kind = transferKindOf(this.contentType);
    if (kind === 'image') return { kind, bytes: this.imageBytes, name: this.imageName };
    if (kind === 'file') return { kind, bytes: this.fileBytes, name: this.fileName };
    return { kind, body: kind === 'link' ? this.urlContent : this.textContent };
  }

  /**
   * Sends the content to the selected targets. One send at a time: a press
   * while one is under way does nothing. Success shows "Sent" and hides the
   * window; a failure shows one error dialog. Nothing is cleared.
   */
  async handleSend(): Promise<void> {
    if (this.sendUnderWay || !this.canSend()) return;
    this.sendUnderWay = true;
    markPhase('send.start');
    try {
      if (!this.session) {
        await showErrorDialog('Sign in to send.');
        return;
      }
      const senderDeviceId = this.myDeviceRowId;
      if (!senderDeviceId) {
        await showErrorDialog('This Mac is not registered as a device yet. Sign out and sign in once to register.');
        return;
      }
      let keyPair: Awaited<ReturnType<typeof loadOrCreateTransferKeyPair>>;
      try {
        keyPair = await loadOrCreateTransferKeyPair();
      } catch (err) {
        console.error('[SendWindow] transfer key pair could not be loaded:', errorText(err));
        return;
      }
      this.sending = true;
      this.render();
      try {
        this.session = await ensureFreshSession(this.session);
        const session = this.session;
        const origin = getWebOrigin();
        const targets = this.selectedTargets();
        if (targets.length === 0) throw new Error('No target devices selected.');
        await sendTransfer({
          session,
          origin,
          senderDeviceId,
          targets,
          secretKey: keyPair.secretKey,
          publicKey: keyPair.publicKey,
          content: this.contentToSend(),
        });
        await showNotification(DISPLAY_NAME, 'Sent');
        getCurrentWindow()
          .hide()
          .catch(() => undefined);
      } catch (err) {
        await showErrorDialog(messageOf(err));
      } finally {
        this.sending = false;
        this.render();
      }
    } finally {
      this.sendUnderWay = false;
    }
  }
}
