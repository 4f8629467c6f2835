// The popover's markup functions: last-seen texts, the version text, the
// device list (skeletons, order, online marking, the this-device mark) and
// the escaping of what the web service sends.

import { describe, expect, it } from 'vitest';
import {
  formatLastSeen,
  getDeviceIcon,
  renderAuthenticated,
  renderDeviceListSkeleton,
  renderDevices,
  renderUnauthenticated,
  versionNumberDisplay,
  type DeviceEntry,
  type DeviceListState,
} from '../../src/popover/views';

function fragment(markup: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = markup;
  return div;
}

const entry = (id: string, more: Partial<DeviceEntry> = {}): DeviceEntry => ({
  id,
  name: `Device ${id}`,
  type: 'desktop',
  platform: 'linux',
  lastSeen: null,
  ...more,
});

const listState = (devices: DeviceEntry[], more: Partial<DeviceListState> = {}): DeviceListState => ({
  devices,
  fetching: false,
  thisDeviceRowId: null,
  isOnline: () => false,
  ...more,
});

describe('formatLastSeen', () => {
  const now = Date.parse('2026-03-01T12:00:00.000Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [59_999, 'Just now'],
    [60_000, '1m ago'],
    [3_599_999, '59m ago'],
    [3_600_000, '1h ago'],
    [86_399_999, '23h ago'],
    [86_400_000, '1d ago'],
    [400 * 86_400_000, '400d ago'],
    [-10_000, 'Just now'],
  ])('%i ms ago reads %s', (ms, text) => {
    expect(formatLastSeen(ago(ms), now)).toBe(text);
  });

  it.each([null, 'not a time'])('a device without a readable time (%j) reads Offline', (value) => {
    expect(formatLastSeen(value, now)).toBe('Offline');
  });
});

describe('versionNumberDisplay', () => {
  it.each([
    ['1.3.0', '1.3.0'],
    ['v1.3.0', '1.3.0'],
    [' V2.0 ', '2.0'],
    ['vv1', 'v1'],
    ['—', '—'],
  ])('%j shows %j', (version, shown) => {
    expect(versionNumberDisplay(version)).toBe(shown);
  });
});

describe('device list', () => {
  it.each([
    [0, 3],
    [5, 5],
    [20, 12],
  ])('while fetching, %i entries give %i skeleton rows hidden from assistive technology', (count, rows) => {
    const list = fragment(renderDevices(listState(Array.from({ length: count }, (_, i) => entry(`d${i}`)), { fetching: true })));
    expect(list.querySelectorAll('.device-item.device-item-skeleton[aria-hidden="true"]')).toHaveLength(rows);
    expect(list.querySelectorAll('.device-skeleton-shimmer')).toHaveLength(rows * 3);
    expect(fragment(renderDeviceListSkeleton(1)).children).toHaveLength(3);
  });

  it.each([
    ['a list fetched empty', {}, 'No devices linked to this account yet.'],
    ['no list fetched yet (the fetch failed)', { unavailable: true }, 'Could not load the device list.'],
  ])('with no entries from %s shows its empty text', (_name, more: Partial<DeviceListState>, text) => {
    expect(fragment(renderDevices(listState([], more))).querySelector('.empty-state')!.textContent).toBe(text);
  });

  it('keeps the service order, marks online rows and puts the this-device mark on exactly one row', () => {
    const now = Date.now();
    const devices = [
      entry('phone-1', { type: 'mobile', name: 'Pixel', lastSeen: new Date(now - 3 * 60_000).toISOString() }),
      entry('dev-desktop-1', { name: 'This PC' }),
      entry('web-1', { type: 'web', name: 'Browser' }),
    ];
    const list = fragment(
      renderDevices(listState(devices, { thisDeviceRowId: 'dev-desktop-1', isOnline: (e) => e.id === 'dev-desktop-1' })),
    );
    const rows = [...list.querySelectorAll<HTMLElement>('.device-item')];
    expect(rows.map((r) => r.dataset.deviceId)).toEqual(['phone-1', 'dev-desktop-1', 'web-1']);
    expect(rows.map((r) => r.querySelector('.device-meta-text')!.textContent)).toEqual(['3m ago', 'Online', 'Offline']);
    const onlineParts = rows.map((r) => r.querySelectorAll('.device-icon.online, .device-status.online, .device-meta-online').length);
    expect(onlineParts).toEqual([0, 3, 0]);
    expect(rows.map((r) => r.querySelector('.device-status')!.getAttribute('title'))).toEqual(['Offline', 'Online', 'Offline']);
    const badges = list.querySelectorAll('.device-this-badge');
    expect(badges).toHaveLength(1);
    expect(badges[0].closest('.device-item')).toBe(rows[1]);
    expect(badges[0].getAttribute('aria-label')).toBe('This device');

    const noMark = fragment(renderDevices(listState(devices)));
    expect(noMark.querySelector('.device-this-badge')).toBeNull();
  });

  it('shows names and ids as literal text', () => {
    const list = fragment(renderDevices(listState([entry('x" onclick="y', { name: '<b>Bold</b> & "quoted"' })])));
    const row = list.querySelector<HTMLElement>('.device-item')!;
    expect(row.querySelector('.device-name')!.textContent).toBe('<b>Bold</b> & "quoted"');
    expect(row.querySelector('b')).toBeNull();
    expect(row.dataset.deviceId).toBe('x" onclick="y');
    expect(row.hasAttribute('onclick')).toBe(false);
  });

  it('a type other than mobile, desktop and web gets the monitor icon', () => {
    expect(getDeviceIcon('tablet')).toBe(getDeviceIcon('desktop'));
    expect(getDeviceIcon('mobile')).not.toBe(getDeviceIcon('desktop'));
    expect(getDeviceIcon('web')).not.toBe(getDeviceIcon('desktop'));
  });
});

describe('views', () => {
  it('both views sit in the backdrop wrapper; only the signed-out panel is marked guest-layout', () => {
    const out = fragment(renderUnauthenticated({ appVersion: '1.3.0', trayOnly: true }));
    const signedIn = fragment(
      renderAuthenticated({ ...listState([]), accountText: 'ada@example.org', appVersion: '1.3.0', trayOnly: false }),
    );
    for (const view of [out, signedIn]) {
      const shell = view.querySelector('.popover-shell')!;
      const backdrop = shell.firstElementChild!;
      expect(backdrop.id).toBe('popover-backdrop');
      expect(backdrop.getAttribute('aria-label')).toBe('Dismiss');
      expect(backdrop.getAttribute('tabindex')).toBe('-1');
      expect(view.querySelector('[style], [onclick], script')).toBeNull();
    }
    expect(out.querySelector('.menu-popup')!.classList.contains('guest-layout')).toBe(true);
    expect(signedIn.querySelector('.menu-popup')!.classList.contains('guest-layout')).toBe(false);
    expect((out.querySelector('#tray-only-checkbox') as HTMLInputElement).checked).toBe(true);
    expect((signedIn.querySelector('#tray-only-checkbox') as HTMLInputElement).checked).toBe(false);
  });

  it.each([
    ['ada@example.org', 'A'],
    ['Signed in', 'S'],
    ['', ''],
    ['<script>@x', '<'],
  ])('the account strip for %j shows the avatar letter %j', (account, letter) => {
    const view = fragment(renderAuthenticated({ ...listState([]), accountText: account, appVersion: '—', trayOnly: true }));
    expect(view.querySelector('.account-text')!.textContent).toBe(account);
    expect(view.querySelector('.avatar')!.textContent).toBe(letter);
    expect(view.querySelector('script')).toBeNull();
    expect(view.querySelector('.menu-item--version-row')!.textContent).toBe('Version —');
  });
});
