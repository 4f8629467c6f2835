// The send window's markup: the page with its header and Send button, the
// target block (redrawn on its own when who is online changes), the tabs of
// the four kinds and the input of the kind shown. Field values and the
// image preview are not in it: the window sets them on the elements.

import { escapeHtml } from '../html';
import { deviceDrawing, DRAWINGS, lineIcon } from '../line-icon';
import { isOnlineIn } from '../popover/presence';
import type { Device } from '../session/web-service';
import type { SendContentType } from '../window-events';
import { CONTENT_TYPES, isValidUrl, MAX_TEXT_LENGTH } from './content';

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

/** "<n> B" below 1 KB, else KB or MB with one decimal. */
export function formatByteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** A picked image or file as the input shows it; no bytes while none is picked. */
export interface PickedView {
  name: string;
  bytes: Uint8Array | null;
}

/** What the page shows. */
export interface SendView {
  contentType: SendContentType;
  signedIn: boolean;
  sendDisabled: boolean;
  sending: boolean;
  /** The target block's markup, from `targetBlockMarkup`. */
  targetBlock: string;
  text: string;
  url: string;
  /** An image shows its preview card only once its preview is there. */
  image: PickedView & { hasPreview: boolean };
  file: PickedView;
}

export function sendWindowMarkup(view: SendView): string {
  return `
      <div class="send-root">
        <div class="send-header">
          <div class="send-header-lead" aria-hidden="true"></div>
          <div class="send-header-title">Send</div>
          ${sendButtonMarkup(view.sendDisabled, view.sending)}
        </div>
        ${view.signedIn ? '' : '<div class="send-banner-error">Sign in from the menu bar to send.</div>'}
        <div class="send-scroll">
          <div class="send-target-block">${view.targetBlock}</div>
          <div class="send-type-row">${CONTENT_TYPES.map((type) => tabMarkup(type, type === view.contentType)).join('')}</div>
          <div class="send-input-area"><div class="send-input-area-inner">${inputMarkup(view)}</div></div>
          <div class="send-encryption-notice">
            ${lineIcon(14, '#34c759', ICON.padlock)}
            <span class="send-encryption-text">End-to-end encrypted transfer, content only visible to you and target devices</span>
          </div>
        </div>
      </div>`;
}

function sendButtonMarkup(disabled: boolean, sending: boolean): string {
  return `<button type="button" id="send-submit-btn" class="send-send-btn${disabled ? ' send-send-btn-disabled' : ''}"${disabled ? ' disabled' : ''}>${sending ? 'Sending…' : 'Send'}</button>`;
}

/** "Send to", a chip per target (or the loading or empty line), and how many are online at `now`. */
export function targetBlockMarkup(
  targets: readonly Device[],
  selectedIds: ReadonlySet<string>,
  pulses: ReadonlyMap<string, number>,
  loading: boolean,
  now: number,
): string {
  let list: string;
  if (loading) list = '<div class="send-muted">Loading devices…</div>';
  else if (targets.length === 0) list = '<div class="send-muted">No other devices available</div>';
  else list = targets.map((d) => chipMarkup(d, selectedIds.has(d.id), isOnlineIn(pulses, d.id, now))).join('');
  const online = targets.filter((d) => isOnlineIn(pulses, d.id, now)).length;
  const count = targets.length > 0 ? `<div class="send-device-count">${online} ${online === 1 ? 'device' : 'devices'} online</div>` : '';
  return `<div class="send-target-label">Send to</div><div class="send-device-list">${list}</div>${count}`;
}

function chipMarkup(d: Device, selected: boolean, online: boolean): string {
  const stroke = !online ? '#5a6578' : selected ? '#00d4ff' : '#8e8e93';
  const nameClass = !online
    ? 'send-device-chip-name send-device-chip-name-offline'
    : selected
      ? 'send-device-chip-name send-device-chip-name-selected'
      : 'send-device-chip-name';
  return (
    `<button type="button" class="send-device-chip${selected ? ' send-device-chip-selected' : ''}" data-device-id="${escapeHtml(d.id)}">` +
    `<span class="send-device-chip-icon">${lineIcon(16, stroke, deviceDrawing(d.type))}</span>` +
    `<span class="${nameClass}">${escapeHtml(d.name)}</span>` +
    (selected ? lineIcon(14, '#00d4ff', ICON.check, { className: 'send-device-check' }) : '') +
    '</button>'
  );
}

function tabMarkup(type: SendContentType, active: boolean): string {
  const tab = TABS[type];
  return (
    `<button type="button" class="send-type-tab${active ? ` send-type-tab-active send-type-tab-bg-${type}` : ''}" data-send-type="${type}">` +
    `<span class="send-type-tab-icon">${lineIcon(18, active ? tab.stroke : '#8e8e93', tab.icon)}</span>` +
    `<span class="send-type-tab-label">${tab.label}</span></button>`
  );
}

export function charCountText(length: number): string {
  return `${length.toLocaleString()} / ${MAX_TEXT_LENGTH.toLocaleString()}`;
}

export function charCountClass(length: number): string {
  return `send-char-count-inline${length >= MAX_TEXT_LENGTH ? ' send-char-count-at-limit' : ''}`;
}

function inputMarkup(view: SendView): string {
  switch (view.contentType) {
    case 'text':
      return textInputMarkup(view.text);
    case 'url':
      return urlInputMarkup(view.url);
    case 'image':
      return imageInputMarkup(view.image);
    case 'file':
      return fileInputMarkup(view.file);
  }
}

function textInputMarkup(text: string): string {
  return `
          <div class="send-input-header">
            <div class="send-input-label-row">
              <span class="send-input-label">Text</span>
              <span id="send-char-count" class="${charCountClass(text.length)}">${charCountText(text.length)}</span>
            </div>
            <div class="send-input-header-actions">
              <button type="button" id="send-paste-text" class="send-icon-btn" title="Paste" aria-label="Paste from clipboard">${lineIcon(18, '#00d4ff', ICON.clipboard)}</button>
              <button type="button" id="send-clear-text" class="send-icon-btn" title="Clear" aria-label="Clear text">${lineIcon(18, '#8e8e93', ICON.bin)}</button>
            </div>
          </div>
          <textarea id="send-text-input" class="send-textarea" maxlength="${MAX_TEXT_LENGTH}" rows="8" placeholder="Type your text ...">${escapeHtml(text)}</textarea>`;
}

function urlInputMarkup(urlContent: string): string {
  const url = urlContent.trim();
  const preview =
    url !== '' && isValidUrl(url)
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
          <input id="send-url-input" class="send-url-input" type="url" value="${escapeHtml(urlContent)}" placeholder="Paste or type URL ..." />
          ${preview}`;
}

function imageInputMarkup(image: SendView['image']): string {
  if (!image.bytes || !image.hasPreview) {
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
              <span class="send-preview-name">${escapeHtml(image.name)}</span>
              <span class="send-preview-size">${formatByteSize(image.bytes.length)}</span>
            </div>
          </div>`;
}

function fileInputMarkup(file: PickedView): string {
  if (!file.bytes) {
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
              <div class="send-file-card-name">${escapeHtml(file.name)}</div>
              <div class="send-file-card-meta">${formatByteSize(file.bytes.length)}</div>
            </div>
            <button type="button" id="send-remove-file" class="send-icon-btn send-remove-file-btn" aria-label="Remove file">${lineIcon(16, '#8e8e93', ICON.cross)}</button>
          </div>`;
}
