// The popover's markup: the signed-out and signed-in views, the device list
// with its skeleton rows, online state and last-seen texts, and the version
// row. Pure functions of the state they are given; every variable text goes
// through escapeHtml and every attribute value is double-quoted.

import { escapeHtml } from '../html';
import { deviceDrawing, DRAWINGS, lineIcon } from '../line-icon';

export const UNKNOWN_VERSION = '—';
export const NO_DEVICES_TEXT = 'No devices linked to this account yet.';
/** In place of the list when no fetch of it has succeeded yet: nothing is known of the account's devices. */
export const DEVICES_UNAVAILABLE_TEXT = 'Could not load the device list.';

/** One device of the list, copied from the web service's `Device`. */
export interface DeviceEntry {
  id: string;
  name: string;
  type: string;
  platform: string;
  /** ISO time of the last beat, or null when the service gave none. */
  lastSeen: string | null;
}

export interface DeviceListState {
  devices: readonly DeviceEntry[];
  /** A fetch runs: skeleton rows stand in for the list. */
  fetching: boolean;
  thisDeviceRowId: string | null;
  isOnline(entry: DeviceEntry): boolean;
  /** No fetch of the list has succeeded yet (the last one failed): the empty list is not the account's. */
  unavailable?: boolean;
}

export interface MenuState {
  appVersion: string;
  trayOnly: boolean;
}

export interface SignedInState extends DeviceListState, MenuState {
  accountText: string;
}

// The menu's icons are 18 px in the text colour, the quick-send tiles' 22 px in their colour.
const menuIcon = (body: string, className = 'icon') => lineIcon(18, 'currentColor', body, { className });
const tileIcon = (body: string, colour: string) => lineIcon(22, colour, body);

const ICONS = {
  qr: menuIcon(
    '<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><path d="M14 14h3v3M21 14v7h-7M17 21v-4"/>',
  ),
  text: tileIcon('<path d="M4 7V5h16v2M12 5v14M9 19h6"/>', '#00d4ff'),
  link: tileIcon('<path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.5 1.5"/><path d="M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.5-1.5"/>', '#7b61ff'),
  image: tileIcon('<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="M21 15l-5-5L5 21"/>', '#ff9f0a'),
  file: tileIcon('<path d="M21 11l-8.5 8.5a5.5 5.5 0 0 1-7.8-7.8l9-9a3.7 3.7 0 0 1 5.2 5.2l-9 9a1.8 1.8 0 0 1-2.6-2.6L15.5 6"/>', '#22c55e'),
  gear: menuIcon(
    '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
    'icon-sm',
  ),
  leaveSmall: menuIcon('<path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9"/>', 'icon-sm'),
  leave: menuIcon('<path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9"/>'),
  inbox: menuIcon('<path d="M22 12h-6l-2 3h-4l-2-3H2"/><path d="M5.5 5.1L2 12v6a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-6l-3.5-6.9A2 2 0 0 0 16.8 4H7.2a2 2 0 0 0-1.7 1.1z"/>'),
  tray: menuIcon('<path d="M4 14h16v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z"/><path d="M8 10h.01M12 10h.01M16 10h.01"/>'),
  help: menuIcon('<circle cx="12" cy="12" r="10"/><path d="M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01"/>'),
  tag: menuIcon('<path d="M20.6 13.4l-7.2 7.2a2 2 0 0 1-2.8 0L2 12V2h10l8.6 8.6a2 2 0 0 1 0 2.8z"/><path d="M7 7h.01"/>'),
  refresh: menuIcon(DRAWINGS.refresh, ''),
};

/** The device type's icon: a phone, a globe, or a monitor for "desktop" and anything else. */
export function getDeviceIcon(type: string): string {
  return lineIcon(20, 'currentColor', deviceDrawing(type), { className: 'device-type-icon-svg' });
}

/** The version as shown: trimmed, one leading "v" or "V" removed; "—" stays "—". */
export function versionNumberDisplay(appVersion: string): string {
  if (appVersion === UNKNOWN_VERSION) return UNKNOWN_VERSION;
  return appVersion.trim().replace(/^[vV]/, '');
}

/**
 * How long ago a device was last seen: "Just now" under a minute (and for
 * a time ahead of this clock), then minutes, hours and days. A device
 * without a readable time reads "Offline".
 */
export function formatLastSeen(lastSeen: string | null, now: number = Date.now()): string {
  const at = lastSeen === null ? Number.NaN : Date.parse(lastSeen);
  if (Number.isNaN(at)) return 'Offline';
  const d = now - at;
  const minutes = Math.floor(d / 60_000);
  const hours = Math.floor(d / 3_600_000);
  const days = Math.floor(d / 86_400_000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  return `${days}d ago`;
}

export function wrapPopover(inner: string): string {
  return `<div class="popover-shell"><button type="button" id="popover-backdrop" class="popover-backdrop" aria-label="Dismiss" tabindex="-1"></button>${inner}</div>`;
}

function header(status: string): string {
  return `<div class="popup-header"><div class="header-row"><div class="app-info"><img class="app-icon-img" src="/logo.png" width="32" height="32" alt=""><div><div class="app-name">Zorvu</div><div class="app-status">${escapeHtml(status)}</div></div></div><button type="button" id="header-qr-btn" class="sync-btn" title="Show pairing QR" aria-label="Show pairing QR">${ICONS.qr}</button></div></div>`;
}

const sectionTitle = (text: string) => `<div class="section-title">${escapeHtml(text)}</div>`;

function quickSend(ids: string, titles: readonly [string, string, string, string]): string {
  const tiles = (['text', 'url', 'image', 'file'] as const).map((kind, i) => {
    const icon = { text: ICONS.text, url: ICONS.link, image: ICONS.image, file: ICONS.file }[kind];
    const title = escapeHtml(titles[i]);
    return `<button type="button" id="${ids}-${kind}" class="menu-quick-send-icon menu-qs-${kind}" title="${title}" aria-label="${title}">${icon}</button>`;
  });
  return `${sectionTitle('Quick Send')}<div class="menu-quick-send-row" role="group" aria-label="Quick send">${tiles.join('')}</div>`;
}

const menuRow = (id: string, icon: string, label: string, extra = '', cls = 'menu-item') =>
  `<div id="${id}" class="${cls}" role="button" tabindex="0">${icon}<span>${escapeHtml(label)}</span>${extra}</div>`;

function trayOnlyRow(id: string, trayOnly: boolean): string {
  const checked = trayOnly ? ' checked' : '';
  return `<div id="${id}" class="menu-item">${ICONS.tray}<span>Tray Only</span><label class="ios-switch" aria-label="Tray only (hide Dock icon on macOS)"><input type="checkbox" id="tray-only-checkbox"${checked}><span class="ios-switch-track"><span class="ios-switch-thumb"></span></span></label></div>`;
}

/** The version row with its check-for-updates button. */
export function renderVersionUpdateRow(buttonId: string, appVersion: string): string {
  return `<div class="menu-item menu-item--version-row">${ICONS.tag}<span>Version ${escapeHtml(versionNumberDisplay(appVersion))}</span><button type="button" id="${buttonId}" class="menu-update-refresh-btn" title="Check for updates" aria-label="Check for updates">${ICONS.refresh}</button></div>`;
}

function menu(ids: { history: string; trayOnly: string; help: string; updates: string }, state: MenuState): string {
  return `<div class="menu-items">${menuRow(ids.history, ICONS.inbox, 'Transfer History', '<span class="shortcut">⌘H</span>')}${trayOnlyRow(ids.trayOnly, state.trayOnly)}<div class="divider"></div>${menuRow(ids.help, ICONS.help, 'Help Center')}${renderVersionUpdateRow(ids.updates, state.appVersion)}<div class="divider"></div>${menuRow('quit-btn', ICONS.leave, 'Quit', '', 'menu-item danger')}</div>`;
}

/** Placeholder rows while the list loads: at least 3, at most 12. */
export function renderDeviceListSkeleton(count: number): string {
  const rows = Math.min(Math.max(count, 3), 12);
  const row =
    '<div class="device-item device-item-skeleton" aria-hidden="true"><div class="device-skeleton-icon device-skeleton-shimmer"></div><div class="device-skeleton-info"><div class="device-skeleton-line device-skeleton-title device-skeleton-shimmer"></div><div class="device-skeleton-line device-skeleton-meta device-skeleton-shimmer"></div></div></div>';
  return row.repeat(rows);
}

function deviceRow(entry: DeviceEntry, state: DeviceListState): string {
  const online = state.isOnline(entry);
  const on = online ? ' online' : '';
  const meta = online ? 'Online' : formatLastSeen(entry.lastSeen);
  const badge =
    state.thisDeviceRowId !== null && entry.id === state.thisDeviceRowId
      ? '<span class="device-this-badge" aria-label="This device">This device</span>'
      : '';
  return `<div class="device-item" data-device-id="${escapeHtml(entry.id)}"><div class="device-icon${on}">${getDeviceIcon(entry.type)}</div><div class="device-info"><div class="device-name">${escapeHtml(entry.name)}</div><div class="device-meta-row"><span class="device-status${on}" title="${online ? 'Online' : 'Offline'}"></span><span class="device-meta-text${online ? ' device-meta-online' : ''}">${escapeHtml(meta)}</span></div></div>${badge}</div>`;
}

/** The list's content: skeleton rows while fetching, else the rows or the empty text. */
export function renderDevices(state: DeviceListState): string {
  if (state.fetching) return renderDeviceListSkeleton(Math.max(3, state.devices.length));
  if (state.devices.length === 0) return `<div class="empty-state">${state.unavailable ? DEVICES_UNAVAILABLE_TEXT : NO_DEVICES_TEXT}</div>`;
  return state.devices.map((entry) => deviceRow(entry, state)).join('');
}

export function devicesStatus(count: number): string {
  return `${count} devices`;
}

export function renderUnauthenticated(state: MenuState): string {
  const guestList = `<div class="device-list"><div class="device-item guest-device-hint"><div class="device-icon">${getDeviceIcon('mobile')}</div><div class="device-info"><div class="device-name">No devices</div><div class="device-meta-row"><span class="device-status" title="Offline"></span><span class="device-meta-text">Sign in to link this desktop to your account.</span></div></div></div></div>`;
  const buttons = `<div class="quick-actions"><button type="button" id="sign-in-btn" class="quick-btn primary">Sign in</button><button type="button" id="sign-up-btn" class="quick-btn">Sign up</button></div>`;
  const body = [
    header('Sign in to sync devices'),
    sectionTitle('Connected devices'),
    guestList,
    buttons,
    quickSend('guest-qs', ['Text (sign in)', 'URL (sign in)', 'Image (sign in)', 'File (sign in)']),
    menu({ history: 'guest-history-btn', trayOnly: 'guest-tray-only-row', help: 'guest-help-btn', updates: 'guest-check-updates-btn' }, state),
  ].join('');
  return wrapPopover(`<div class="menu-popup guest-layout">${body}</div>`);
}

export function renderAuthenticated(state: SignedInState): string {
  const account = state.accountText;
  const letter = (Array.from(account)[0] ?? '').toUpperCase();
  const strip = `<div class="account-strip"><div class="account-info"><div class="avatar">${escapeHtml(letter)}</div><div class="account-text">${escapeHtml(account)}</div></div></div>`;
  const buttons = `<div class="quick-actions"><button type="button" id="settings-btn" class="quick-btn quick-btn-settings" title="Settings">${ICONS.gear}<span>Settings</span></button><button type="button" id="sign-out-btn" class="quick-btn quick-btn-sign-out" title="Sign out">${ICONS.leaveSmall}<span>Sign Out</span></button></div>`;
  const body = [
    header(devicesStatus(state.devices.length)),
    sectionTitle('Connected devices'),
    `<div class="device-list" id="device-list">${renderDevices(state)}</div>`,
    quickSend('menu-qs', ['Send text', 'Send URL', 'Send image', 'Send file']),
    strip,
    buttons,
    menu({ history: 'history-btn', trayOnly: 'tray-only-row', help: 'help-btn', updates: 'check-updates-btn' }, state),
  ].join('');
  return wrapPopover(`<div class="menu-popup">${body}</div>`);
}
