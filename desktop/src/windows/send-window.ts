// The send window (window `send`): the kind of content (text, URL, image or
// file), the content itself and the target devices of one transfer. Every
// "send-open" from the popover's quick send reloads the session, this
// desktop's device row id and the account's devices, and selects every
// target again. The window is hidden, never closed, and keeps its content.
// Which targets are online it learns from the popover, which forwards the
// pulse map of its presence channel once asked and then at every change.

import { DISPLAY_NAME } from '../report-error';
import { chooseFile, chooseImage, isContentType, isValidUrl, limitText, pasted, readClipboard } from '../send/content';
import { sendTargets } from '../send/targets';
import { charCountClass, charCountText, sendWindowMarkup, targetBlockMarkup } from '../send/views';
import { loadDeviceRowId, loadSession, type Session } from '../session/auth-store';
import { ensureFreshSession } from '../session/backend-client';
import { loadOrCreateTransferKeyPair } from '../session/key-pair';
import { fetchDevices, getWebOrigin, type Device } from '../session/web-service';
import { errorText } from '../shell/core';
import { message } from '../shell/dialog';
import { listen } from '../shell/event';
import { showNotification } from '../shell/notification';
import { getCurrentWindow } from '../shell/window';
import { dropLaidOut, layOutForSealing } from '../transfer/file-cipher';
import { markPhase } from '../transfer/phase-marks';
import { sendTransfer, transferKindOf, type SendContent } from '../transfer/send-transfer';
import { emitPresenceWanted, onPresence, SEND_OPEN_EVENT, type SendContentType } from '../window-events';
import { hideOnCloseRequest, type WindowClass } from './window-class';

export const PRESENCE_UI_TICK_MS = 1_000;

/** This desktop as the sender of a transfer. */
interface Sender {
  deviceId: string;
  keyPair: Awaited<ReturnType<typeof loadOrCreateTransferKeyPair>>;
}

/** A message dialog of kind error titled "Zorvu"; resolves when the user has closed it. */
async function showErrorDialog(text: string): Promise<void> {
  try {
    await message(text, { title: DISPLAY_NAME, kind: 'error' });
  } catch (err) {
    console.error('[SendWindow] error dialog failed:', errorText(err), text);
  }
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
  private drawnTargetBlock = '';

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
      const text = errorText(err);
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
    return sendTargets(this.devices, this.myDeviceRowId);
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
        return this.urlContent.trim() !== '' && isValidUrl(this.urlContent.trim());
      case 'image':
        return !!this.imageBytes && this.imageBytes.length > 0;
      case 'file':
        return !!this.fileBytes && this.fileBytes.length > 0;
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

    this.drawnTargetBlock = this.targetBlock();
    container.innerHTML = sendWindowMarkup({
      contentType: this.contentType,
      signedIn: this.session !== null,
      sendDisabled: this.sendDisabled(),
      sending: this.sending,
      targetBlock: this.drawnTargetBlock,
      text: this.textContent,
      url: this.urlContent,
      image: { name: this.imageName, bytes: this.imageBytes, hasPreview: this.imageDataUrl !== null },
      file: { name: this.fileName, bytes: this.fileBytes },
    });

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

  private targetBlock(): string {
    return targetBlockMarkup(this.otherDevices(), this.selectedIds, this.pulses, this.loadingDevices, Date.now());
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
    this.textContent = limitText(field.value);
    const counter = this.container?.querySelector('#send-char-count');
    if (counter) {
      counter.textContent = charCountText(this.textContent.length);
      counter.className = charCountClass(this.textContent.length);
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
      clip = await readClipboard();
    } catch (err) {
      await showErrorDialog(errorText(err));
      return;
    }
    if (typeof clip !== 'string' || clip === '') return;
    ({ contentType: this.contentType, textContent: this.textContent, urlContent: this.urlContent } = pasted(kind, clip, this));
    this.render();
  }

  async pickImage(): Promise<void> {
    await this.pick(chooseImage, (image) => {
      this.imageName = image.name;
      this.imageBytes = image.bytes;
      this.imageDataUrl = image.dataUrl;
    });
  }

  async pickFile(): Promise<void> {
    await this.pick(chooseFile, (file) => {
      this.fileName = file.name;
      this.fileBytes = file.bytes;
    });
  }

  /** Keeps what the picker gives and shows it; a cancelled pick changes nothing, a failure is shown in a dialog. */
  private async pick<T>(choose: () => Promise<T | null>, keep: (picked: T) => void): Promise<void> {
    try {
      const picked = await choose();
      if (!picked) return;
      keep(picked);
      this.render();
    } catch (err) {
      await showErrorDialog(errorText(err));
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
    const markup = this.targetBlock();
    if (markup === this.drawnTargetBlock) return;
    this.drawnTargetBlock = markup;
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
      const sender = await this.senderReady();
      if (!sender) return;
      this.sending = true;
      this.render();
      try {
        await this.sendFrom(sender);
        await showNotification(DISPLAY_NAME, 'Sent');
        getCurrentWindow()
          .hide()
          .catch(() => undefined);
      } catch (err) {
        await showErrorDialog(errorText(err));
      } finally {
        this.sending = false;
        this.render();
      }
    } finally {
      this.sendUnderWay = false;
    }
  }

  /**
   * What a send needs before it starts: a session, this desktop's device row
   * and its transfer key pair. Null when one is missing: the first two are
   * told in a dialog, a key pair that cannot be loaded only logged.
   */
  private async senderReady(): Promise<Sender | null> {
    if (!this.session) {
      await showErrorDialog('Sign in to send.');
      return null;
    }
    const deviceId = this.myDeviceRowId;
    if (!deviceId) {
      await showErrorDialog('This Mac is not registered as a device yet. Sign out and sign in once to register.');
      return null;
    }
    try {
      return { deviceId, keyPair: await loadOrCreateTransferKeyPair() };
    } catch (err) {
      console.error('[SendWindow] transfer key pair could not be loaded:', errorText(err));
      return null;
    }
  }

  /** One transfer of the content to the targets selected now, on a fresh session. */
  private async sendFrom(sender: Sender): Promise<void> {
    // senderReady found a session; a send-open meanwhile reloads it.
    this.session = await ensureFreshSession(this.session!);
    const session = this.session;
    const origin = getWebOrigin();
    const targets = this.selectedTargets();
    if (targets.length === 0) throw new Error('No target devices selected.');
    await sendTransfer({
      session,
      origin,
      senderDeviceId: sender.deviceId,
      targets,
      secretKey: sender.keyPair.secretKey,
      publicKey: sender.keyPair.publicKey,
      content: this.contentToSend(),
    });
  }
}
