// The tray popover as mounted by the router in the `main` window: its two
// views, its refresh and realtime start (presence and the inbox stand in
// here; their own tests cover them), the device poll, the pulse redraws and
// the element actions. The session modules are the real ones, on a fake
// store file and a fake fetch.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PulseMap } from '../../src/popover/presence';
import { channelFailure } from '../../src/popover/realtime-start';
import { answerFailure } from '../../src/session/passing-failure';
import { FakeBridge, installFakeBridge } from '../fake-bridge';
import { deferred, FakeStoreFile, installFakeFetch, json, storedSession, USER, type Route } from '../session/fixtures';
import { drain, until, useFakeClock } from './main-window';

const realtime = vi.hoisted(() => ({
  startPresence: vi.fn(),
  stopPresence: vi.fn(),
  heartbeatNow: vi.fn(),
  startTransferInbox: vi.fn(),
  stopTransferInbox: vi.fn(),
}));

vi.mock('../../src/popover/presence', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/popover/presence')>()),
  startPresence: realtime.startPresence,
  stopPresence: realtime.stopPresence,
  heartbeatNow: realtime.heartbeatNow,
}));

vi.mock('../../src/popover/inbox', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/popover/inbox')>()),
  startTransferInbox: realtime.startTransferInbox,
  stopTransferInbox: realtime.stopTransferInbox,
}));

const ROW_ID = 'dev-desktop-1';
const DEVICES = [
  { id: 'phone-1', name: 'Pixel <8>', type: 'mobile', platform: 'android', last_seen: new Date(Date.now() - 7_200_000).toISOString(), is_active: true, public_key: 'k1' },
  { id: ROW_ID, name: 'This PC', type: 'desktop', platform: 'linux · 6.1', last_seen: new Date().toISOString(), is_active: true, public_key: 'k2' },
  { id: 'web-1', name: 'Browser', type: 'web', platform: 'web', last_seen: null, is_active: true, public_key: null },
];

const user: Route = () => json({ id: USER.id, aud: 'authenticated', email: USER.email });

interface Opened {
  bridge: FakeBridge;
  file: FakeStoreFile;
  fetch: ReturnType<typeof installFakeFetch>;
  windows: string[];
  notifyLocalAuthListeners: () => void;
}

let opened: Opened;
// The page mounted last, until the test's end has signed it out.
let mounted: Opened | null = null;

function app(): HTMLElement {
  return document.getElementById('app')!;
}

const $ = <T extends HTMLElement = HTMLElement>(selector: string) => app().querySelector<T>(selector);

/** Loads the page in the `main` window and mounts it through the router. */
async function mountPopover(
  options: {
    store?: Record<string, unknown>;
    storeFailures?: FakeStoreFile['failures'];
    routes?: Record<string, Route>;
    bridge?: FakeBridge;
    version?: () => unknown;
  } = {},
): Promise<Opened> {
  vi.resetModules();
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  const file = new FakeStoreFile(options.store ?? {});
  Object.assign(file.failures, options.storeFailures);
  const windows = ['main', 'receive', 'send', 'settings', 'help', 'transfer-history'];
  const bridge = options.bridge ?? new FakeBridge('main');
  window.__ZORVU_IPC__ = bridge;
  file
    .install(bridge)
    .handle('plugin:app|version', options.version ?? (() => ' v1.3.0\n'))
    .handle('plugin:deep-link|get_current', () => null)
    .handle('show_notification', () => null)
    .handle('get_device_info', () => ({ name: 'zorvu-pc', platform: 'linux', version: '6.1' }))
    .handle('plugin:window|get_all_windows', () => windows)
    .handle('plugin:window|show', () => null)
    .handle('plugin:window|hide', () => null)
    .handle('plugin:window|set_focus', () => null)
    .handle('plugin:window|close', () => null)
    .handle('plugin:window|current_monitor', () => null)
    .handle('plugin:window|primary_monitor', () => null)
    .handle('plugin:webview|create_webview_window', (args) => {
      windows.push((args.options as { label: string }).label);
      return null;
    })
    .handle('plugin:process|exit', () => null)
    .handle('sync_main_popover_frame', () => null)
    .handle('zorvu://page-ready', () => null);
  const fetch = installFakeFetch({
    'GET /auth/v1/user': user,
    'GET /api/user/profile': () => json({ profile: { id: USER.id, email: 'profile@example.org' } }),
    'GET /api/devices': () => json({ devices: DEVICES }),
    'POST /api/devices/register-desktop': () => json({ device: { id: ROW_ID } }),
    ...options.routes,
  });
  const { mountCurrentWindow } = await import('../../src/router');
  const { notifyLocalAuthListeners } = await import('../../src/window-events');
  opened = { bridge, file, fetch, windows, notifyLocalAuthListeners };
  mounted = opened;
  await mountCurrentWindow();
  return opened;
}

const signedIn = (accessSeconds = 3600) => ({ desktop_session: storedSession(accessSeconds, 'rt-1'), desktop_device_row_id: 'dev-stored' });

const notifications = () => opened.bridge.callsOf('show_notification').map((c) => c.body);
const rowIds = () => [...app().querySelectorAll<HTMLElement>('#device-list .device-item[data-device-id]')].map((r) => r.dataset.deviceId);
const click = (selector: string) => $(selector)!.click();

/** The pulse callback the last presence start was given. */
const onPulses = () => realtime.startPresence.mock.calls.at(-1)![2] as (pulses: PulseMap) => void;

beforeEach(() => {
  for (const fn of Object.values(realtime)) fn.mockReset();
  realtime.startPresence.mockResolvedValue(undefined);
  realtime.startTransferInbox.mockResolvedValue(undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  // happy-dom runs no animation frames of its own here; the frame sync has its own tests.
  vi.stubGlobal('requestAnimationFrame', () => 0);
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
});

afterEach(async () => {
  // Ends what a signed-in popover runs (its retries, the poll and the shared
  // client) before the next page: signed out, its refresh tears it all down.
  if (mounted) {
    mounted.file.values.delete('desktop_session');
    mounted.bridge.deliver('zorvu-auth-changed', {});
    await drain();
    mounted = null;
  }
  const { dropSharedClient } = await import('../../src/session/backend-client');
  dropSharedClient();
});

describe('signed out', () => {
  it('shows the guest view with the version, starts nothing and asks the web service nothing', async () => {
    await mountPopover();
    expect(document.body.classList.contains('main-popover-window')).toBe(true);
    expect($('.menu-popup.guest-layout')).not.toBeNull();
    expect($('.app-status')!.textContent).toBe('Sign in to sync devices');
    expect($('.guest-device-hint .device-name')!.textContent).toBe('No devices');
    expect($('.menu-item--version-row')!.textContent).toBe('Version 1.3.0');
    for (const id of ['sign-in-btn', 'sign-up-btn', 'guest-qs-text', 'guest-qs-url', 'guest-qs-image', 'guest-qs-file', 'guest-history-btn', 'guest-tray-only-row', 'guest-help-btn', 'guest-check-updates-btn', 'quit-btn', 'header-qr-btn']) {
      expect($(`#${id}`), id).not.toBeNull();
    }
    expect($<HTMLInputElement>('#tray-only-checkbox')!.checked).toBe(true);
    expect(realtime.startPresence).not.toHaveBeenCalled();
    expect(realtime.stopPresence).toHaveBeenCalledTimes(1);
    expect(realtime.stopTransferInbox).toHaveBeenCalledTimes(1);
    expect(opened.fetch.requests).toEqual([]);
  });

  it.each([
    ['an empty answer', () => '  '],
    [
      'a refused query',
      () => {
        throw 'Command plugin:app|version not allowed by ACL';
      },
    ],
  ])('shows the version as "—" for %s', async (_name, version) => {
    await mountPopover({ version });
    expect($('.menu-item--version-row')!.textContent).toBe('Version —');
  });

  it.each([
    ['sign-in-btn', 'sign-in'],
    ['sign-up-btn', 'sign-up'],
    ['guest-qs-text', 'sign-in'],
    ['guest-qs-url', 'sign-in'],
    ['guest-qs-image', 'sign-in'],
    ['guest-qs-file', 'sign-in'],
    ['guest-history-btn', 'sign-in'],
  ])('%s opens the sign-in window in %s mode, not the send or history window', async (id, mode) => {
    await mountPopover();
    click(`#${id}`);
    await until(() => opened.bridge.callsOf('plugin:window|show').length > 0);
    expect(opened.bridge.callsOf('plugin:webview|create_webview_window').map((c) => (c.options as { url: string }).url)).toEqual([
      `/?authWindowMode=${mode}`,
    ]);
    expect(opened.bridge.callsOf('plugin:window|show')).toEqual([{ label: 'auth' }]);
    expect(opened.bridge.callsOf('plugin:event|emit_to')).toEqual([]);
  });

  it('a sign-in window that cannot be opened is reported', async () => {
    await mountPopover();
    opened.bridge.handle('plugin:webview|create_webview_window', () => {
      throw 'a window with label `auth` already exists';
    });
    click('#sign-in-btn');
    await until(() => notifications().length > 0);
    expect(notifications()).toEqual(['a window with label `auth` already exists']);
  });
});

describe('signed in', () => {
  it('first shows skeleton rows, then the devices in order with this device marked, then starts presence and the inbox', async () => {
    const devices = deferred<Response>();
    const mounting = mountPopover({ store: signedIn(), routes: { 'GET /api/devices': () => devices.promise } });
    await until(() => $('#device-list') !== null);
    expect(app().querySelectorAll('#device-list .device-item-skeleton')).toHaveLength(3);
    expect($('.app-status')!.textContent).toBe('0 devices');
    devices.resolve(json({ devices: DEVICES }));
    await mounting;

    expect(rowIds()).toEqual(['phone-1', ROW_ID, 'web-1']);
    expect($('.app-status')!.textContent).toBe('3 devices');
    expect($('.account-text')!.textContent).toBe('profile@example.org');
    expect($('.avatar')!.textContent).toBe('P');
    expect([...app().querySelectorAll('.device-name')].map((n) => n.textContent)).toEqual(['Pixel <8>', 'This PC', 'Browser']);
    expect([...app().querySelectorAll('.device-meta-text')].map((n) => n.textContent)).toEqual(['2h ago', 'Just now', 'Offline']);

    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    const [session, rowId] = realtime.startPresence.mock.calls[0];
    expect(session).toMatchObject({ user: { id: USER.id } });
    expect(rowId).toBe(ROW_ID);
    expect(realtime.startTransferInbox.mock.calls[0].slice(1, 2)).toEqual([ROW_ID]);
    // The mark follows the registered id (the stored one named no listed device).
    expect($(`[data-device-id="${ROW_ID}"] .device-this-badge`)).not.toBeNull();
    expect(app().querySelectorAll('.device-this-badge')).toHaveLength(1);
    expect(opened.file.saved.desktop_device_row_id).toBe(ROW_ID);
    expect(notifications()).toEqual([]);
  });

  it('reads what the registration announces while the device list loads, and announces exactly that', async () => {
    const devices = deferred<Response>();
    const mounting = mountPopover({ store: signedIn(), routes: { 'GET /api/devices': () => devices.promise } });
    await until(() => $('#device-list .device-item-skeleton') !== null);
    await until(() => opened.file.values.has('desktop_transfer_nacl_secret_b64'));
    expect(opened.bridge.callsOf('get_device_info')).toHaveLength(1);
    expect(opened.fetch.to('POST /api/devices/register-desktop')).toHaveLength(0);
    const identity = { installation_id: opened.file.values.get('desktop_installation_id') };
    devices.resolve(json({ devices: DEVICES }));
    await mounting;
    await until(() => opened.fetch.to('POST /api/devices/register-desktop').length === 1);
    expect(JSON.parse(opened.fetch.to('POST /api/devices/register-desktop')[0].body)).toMatchObject(identity);
    expect(opened.bridge.callsOf('get_device_info')).toHaveLength(1);
  });

  it('opens the realtime connection while the registration waits, and joins presence only once registered', async () => {
    const { RealtimeClient } = await import('@supabase/supabase-js');
    const connect = vi.spyOn(RealtimeClient.prototype, 'connect').mockImplementation(() => undefined);
    const registration = deferred<Response>();
    await mountPopover({ store: signedIn(), routes: { 'POST /api/devices/register-desktop': () => registration.promise } });
    await until(() => opened.fetch.to('POST /api/devices/register-desktop').length === 1);
    expect(connect).toHaveBeenCalledTimes(1);
    expect(realtime.startPresence).not.toHaveBeenCalled();
    registration.resolve(json({ device: { id: ROW_ID } }));
    await until(() => realtime.startPresence.mock.calls.length === 1);
  });

  it('a store that fails the registration\'s reads gets no request sent and says "Could not start presence"', async () => {
    // The installation id and the transfer key are missing: making them writes.
    await mountPopover({ store: signedIn(), storeFailures: { set: 'store_unwritable' } });
    expect(rowIds()).toEqual(['phone-1', ROW_ID, 'web-1']);
    await until(() => notifications().length === 1);
    expect(notifications()).toEqual(['Could not start presence: store_unwritable']);
    expect(opened.fetch.to('POST /api/devices/register-desktop')).toHaveLength(0);
    expect(realtime.startPresence).not.toHaveBeenCalled();
  });

  it('without a profile or an e-mail reads "Signed in"', async () => {
    const session = { ...storedSession(3600, 'rt-1'), user: { id: USER.id, email: null } };
    await mountPopover({ store: { desktop_session: session }, routes: { 'GET /api/user/profile': () => json({ profile: null }) } });
    expect($('.account-text')!.textContent).toBe('Signed in');
    expect($('.avatar')!.textContent).toBe('S');
  });

  it('a first account load that fails says so, and does not claim the account has no devices', async () => {
    await mountPopover({ store: signedIn(), routes: { 'GET /api/devices': () => json({ error: 'devices_unavailable' }, 503) } });
    expect(notifications()).toEqual(['Could not load account data: devices_unavailable']);
    expect($('.empty-state')!.textContent).toBe('Could not load the device list.');
    expect($('.account-text')!.textContent).toBe(USER.email);
    // A list that loads, however empty, is the account's.
    opened.fetch.routes['GET /api/devices'] = () => json({ devices: [] });
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => $('.empty-state')?.textContent === 'No devices linked to this account yet.');
  });

  it('a refresh starts from an empty list (0 devices, 3 skeleton rows); a load that fails says so at every opening and puts back the list and account it had', async () => {
    const five = [...DEVICES, { ...DEVICES[0], id: 'phone-2' }, { ...DEVICES[0], id: 'phone-3' }];
    await mountPopover({ store: signedIn(), routes: { 'GET /api/devices': () => json({ devices: five }) } });
    await until(() => opened.fetch.to('GET /api/devices').length === 2 && rowIds().length === 5);
    const skeletons = () => app().querySelectorAll('#device-list .device-item-skeleton').length;
    /** Opens the popover with the device list answered by `route`: the view while it loads, and the view after. */
    const opening = async (route: Route) => {
      const answer = deferred<void>();
      opened.fetch.routes['GET /api/devices'] = async (request) => {
        await answer.promise;
        return route(request);
      };
      const loads = opened.fetch.to('GET /api/user/profile').length;
      opened.bridge.deliver('zorvu://focus', null, 'main');
      await until(() => opened.fetch.to('GET /api/user/profile').length === loads + 1 && skeletons() > 0);
      const loading = { status: $('.app-status')!.textContent, skeletons: skeletons(), account: $('.account-text')!.textContent };
      answer.resolve();
      await until(() => skeletons() === 0);
      return loading;
    };
    const failing: Route = () => json({ error: 'devices_unavailable' }, 503);
    const whileLoading = { status: '0 devices', skeletons: 3, account: USER.email };
    for (let i = 0; i < 3; i += 1) {
      expect(await opening(failing)).toEqual(whileLoading);
      expect(rowIds()).toEqual(['phone-1', ROW_ID, 'web-1', 'phone-2', 'phone-3']);
      expect($('.app-status')!.textContent).toBe('5 devices');
      expect($('.account-text')!.textContent).toBe('profile@example.org');
    }
    expect(notifications()).toEqual(Array(3).fill('Could not load account data: devices_unavailable'));

    expect(await opening(() => json({ devices: DEVICES.slice(0, 1) }))).toEqual(whileLoading);
    expect(rowIds()).toEqual(['phone-1']);
    await opening(failing);
    expect(rowIds()).toEqual(['phone-1']);
    expect(notifications()).toHaveLength(4);
  });

  it('signed in as another account, the list and the account of the one before are gone', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => rowIds().length === 3);
    opened.file.values.set('desktop_session', storedSession(3600, 'rt-2', { id: 'user-2', email: 'grace@example.org' }));
    opened.fetch.routes['GET /api/devices'] = () => json({ error: 'devices_unavailable' }, 503);
    opened.fetch.routes['GET /api/user/profile'] = () => json({ error: 'profile_unavailable' }, 503);
    opened.bridge.deliver('zorvu-auth-changed', {});
    await until(() => $('.empty-state') !== null);
    expect($('.empty-state')!.textContent).toBe('Could not load the device list.');
    expect($('.account-text')!.textContent).toBe('grace@example.org');
  });

  it('marks a device online for 5 s after its pulse, under its exact id, with one redraw 200 ms after a burst begins', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    useFakeClock();
    const online = () => [...app().querySelectorAll('#device-list .device-icon.online')].map((el) => el.closest<HTMLElement>('.device-item')!.dataset.deviceId);
    const listBefore = $('#device-list')!.firstElementChild;
    onPulses()(new Map([['phone-1', Date.now()]]));
    vi.advanceTimersByTime(50);
    onPulses()(new Map([['phone-1', Date.now()], [' WEB-1 ', Date.now()]]));
    vi.advanceTimersByTime(50);
    onPulses()(new Map([['phone-1', Date.now()], [' WEB-1 ', Date.now()], [ROW_ID, Date.now() - 5_000]]));
    vi.advanceTimersByTime(99);
    expect($('#device-list')!.firstElementChild).toBe(listBefore);
    vi.advanceTimersByTime(1);
    expect(online()).toEqual(['phone-1']);
    expect($('.device-meta-online')!.textContent).toBe('Online');

    // Offline once the window has passed, at the next redraw.
    vi.advanceTimersByTime(4_899);
    onPulses()(new Map([['phone-1', Date.now() - 4_899]]));
    vi.advanceTimersByTime(200);
    expect(online()).toEqual([]);
  });

  it('a device stays online across the restart of presence on focus, until its last pulse is 5 s old', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    useFakeClock();
    const online = () => [...app().querySelectorAll('#device-list .device-icon.online')].map((el) => el.closest<HTMLElement>('.device-item')!.dataset.deviceId);
    onPulses()(new Map([['phone-1', Date.now()]]));
    vi.advanceTimersByTime(200);
    expect(online()).toEqual(['phone-1']);

    // The popover opens again: presence restarts, and its first map holds this desktop's own beat only.
    vi.advanceTimersByTime(1_000);
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => realtime.startPresence.mock.calls.length === 2);
    await until(() => realtime.startTransferInbox.mock.calls.length === 2);
    expect(online()).toEqual(['phone-1']);
    onPulses()(new Map([[ROW_ID, Date.now()]]));
    vi.advanceTimersByTime(200);
    expect(online()).toEqual(['phone-1', ROW_ID]);

    // Without a further pulse of the phone it goes offline once its window has passed.
    vi.advanceTimersByTime(3_599);
    onPulses()(new Map([[ROW_ID, Date.now()]]));
    vi.advanceTimersByTime(200);
    expect(online()).toEqual([ROW_ID]);
  });

  it('forwards the pulse map its list shows to the send window once asked, then at every pulse, and an empty one once signed out', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    const forwarded = () => opened.bridge.callsOf('plugin:event|emit_to').filter((c) => c.event === 'zorvu-presence');
    onPulses()(new Map([['phone-1', 1_000]]));
    // The send window's page has not asked yet (it has not loaded, or not mounted): nothing waits for it.
    await drain();
    expect(forwarded()).toEqual([]);
    opened.bridge.deliver('zorvu-presence-wanted', {}, 'main');
    await until(() => forwarded().length === 1);
    // Presence restarts on focus with a map of this desktop's beat only; the list keeps the phone's pulse, and so does the send window.
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => realtime.startPresence.mock.calls.length === 2);
    onPulses()(new Map([[ROW_ID, 2_000]]));
    await until(() => forwarded().length === 2);
    expect(forwarded()).toEqual([
      { target: 'send', event: 'zorvu-presence', payload: { pulses: { 'phone-1': 1_000 } } },
      { target: 'send', event: 'zorvu-presence', payload: { pulses: { 'phone-1': 1_000, [ROW_ID]: 2_000 } } },
    ]);
    click('#sign-out-btn');
    await until(() => forwarded().length === 3);
    expect(forwarded()[2].payload).toEqual({ pulses: {} });
  });

  it('polls the device list every 45 s with skeleton rows meanwhile; a failed poll keeps the list; a pulse during a poll waits for it', async () => {
    useFakeClock();
    await mountPopover({ store: signedIn() });
    await until(() => opened.fetch.to('GET /api/devices').length === 2);
    await until(() => rowIds().length === 3);
    const poll = deferred<Response>();
    opened.fetch.routes['GET /api/devices'] = () => poll.promise;
    vi.advanceTimersByTime(45_000);
    await until(() => opened.fetch.to('GET /api/devices').length === 3);
    expect(app().querySelectorAll('#device-list .device-item-skeleton')).toHaveLength(3);
    onPulses()(new Map([['web-1', Date.now()]]));
    vi.advanceTimersByTime(1_000);
    expect(app().querySelectorAll('#device-list .device-item-skeleton')).toHaveLength(3);
    poll.resolve(json({ devices: DEVICES.slice(2) }));
    await until(() => rowIds().length === 1);
    expect($('#device-list .device-icon.online')).not.toBeNull();
    expect($('.app-status')!.textContent).toBe('1 devices');

    opened.fetch.routes['GET /api/devices'] = () => json({ error: 'boom' }, 500);
    vi.advanceTimersByTime(45_000);
    await until(() => opened.fetch.to('GET /api/devices').length === 4);
    await drain();
    expect(rowIds()).toEqual(['web-1']);
    expect(console.warn).toHaveBeenCalledWith('[zorvu menu] device list poll failed:', 'boom');
  });

  it.each([
    ['menu-qs-text', 'text'],
    ['menu-qs-url', 'url'],
    ['menu-qs-image', 'image'],
    ['menu-qs-file', 'file'],
  ])('%s sends send-open with %s to the send window, then shows and focuses it', async (id, contentType) => {
    await mountPopover({ store: signedIn() });
    const before = opened.bridge.calls.length;
    click(`#${id}`);
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length > 0);
    const steps = opened.bridge.calls.slice(before).filter((c) => /emit_to|window\|(show|set_focus)$/.test(c.cmd));
    expect(steps).toEqual([
      { cmd: 'plugin:event|emit_to', args: { target: 'send', event: 'send-open', payload: { contentType } } },
      { cmd: 'plugin:window|show', args: { label: 'send' } },
      { cmd: 'plugin:window|set_focus', args: { label: 'send' } },
    ]);
  });

  it('a refresh keeps the elements of the view it redraws: a Quick Send click in between opens the send window, once', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    const kept = ['.popover-shell', '.app-icon-img', '.app-status', '#menu-qs-text', '#history-btn', '#tray-only-checkbox'];
    const before = kept.map((s) => $(s));
    // The very objects (toEqual would compare DOM nodes by their markup).
    const sameObjects = () => kept.every((s, i) => $(s) === before[i]);
    const devices = deferred<Response>();
    opened.fetch.routes['GET /api/devices'] = () => devices.promise;

    opened.bridge.deliver('zorvu://focus', null, 'main');
    // The first redraw of the refresh: skeleton rows, the same elements around them.
    await until(() => app().querySelectorAll('#device-list .device-item-skeleton').length > 0);
    expect(sameObjects()).toBe(true);
    before[3]!.click();
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length === 1);

    devices.resolve(json({ devices: DEVICES }));
    await until(() => rowIds().length === 3 && realtime.startTransferInbox.mock.calls.length === 2);
    expect(sameObjects()).toBe(true);
    before[3]!.click();
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length === 2);
    await drain();
    // One handler per element, however many redraws it lived through.
    expect(opened.bridge.callsOf('plugin:event|emit_to').filter((c) => c.event === 'send-open')).toHaveLength(2);
  });

  it('skeleton rows standing in for a shown list keep its height, at a refresh and at a poll, so nothing below moves', async () => {
    useFakeClock();
    await mountPopover({ store: signedIn() });
    await until(() => opened.fetch.to('GET /api/devices').length === 2);
    // happy-dom lays nothing out: the list as drawn is 177 px high.
    const list = () => $('#device-list')!;
    vi.spyOn(list(), 'getBoundingClientRect').mockReturnValue({ height: 177 } as DOMRect);
    const held = () => [list().style.height, list().style.overflow];
    const devices = deferred<Response>();
    opened.fetch.routes['GET /api/devices'] = () => devices.promise;

    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => app().querySelectorAll('#device-list .device-item-skeleton').length > 0);
    expect(held()).toEqual(['177px', 'hidden']);
    devices.resolve(json({ devices: DEVICES.slice(0, 1) }));
    await until(() => rowIds().length === 1);
    expect(held()).toEqual(['', '']);

    const poll = deferred<Response>();
    opened.fetch.routes['GET /api/devices'] = () => poll.promise;
    vi.spyOn(list(), 'getBoundingClientRect').mockReturnValue({ height: 59 } as DOMRect);
    vi.advanceTimersByTime(45_000);
    await until(() => app().querySelectorAll('#device-list .device-item-skeleton').length > 0);
    expect(held()).toEqual(['59px', 'hidden']);
    poll.resolve(json({ devices: DEVICES }));
    await until(() => rowIds().length === 3);
    expect(held()).toEqual(['', '']);
  });

  it('quick send creates a missing send window first (420 × 640, at least 380 × 520), and reports a failure as a notification', async () => {
    await mountPopover({ store: signedIn() });
    opened.windows.splice(opened.windows.indexOf('send'), 1);
    click('#menu-qs-file');
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length > 0);
    expect(opened.bridge.callsOf('plugin:webview|create_webview_window')).toEqual([
      { options: { label: 'send', url: '/', title: 'Send', width: 420, height: 640, minWidth: 380, minHeight: 520, resizable: true, center: true, visible: false, focus: true, decorations: true } },
    ]);
    opened.bridge.handle('plugin:window|show', () => {
      throw 'window `send` is gone';
    });
    click('#menu-qs-text');
    await until(() => notifications().length > 0);
    expect(notifications()).toEqual(['window `send` is gone']);
  });

  it.each([
    ['settings-btn', 'settings', []],
    ['history-btn', 'transfer-history', [{ cmd: 'plugin:event|emit_to', args: { target: 'transfer-history', event: 'transfer-history-open', payload: {} } }]],
    ['help-btn', 'help', []],
  ])('%s shows and focuses the %s window, telling it first when it reloads on opening', async (id, label, told) => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    const before = opened.bridge.calls.length;
    click(`#${id}`);
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length > 0);
    const steps = opened.bridge.calls.slice(before).filter((c) => /emit_to|window\|(show|set_focus)$/.test(c.cmd) && c.args.event !== 'zorvu-presence');
    expect(steps).toEqual([...told, { cmd: 'plugin:window|show', args: { label } }, { cmd: 'plugin:window|set_focus', args: { label } }]);
  });

  it('tells every window when the account signed in changes, not at refreshes of the same account', async () => {
    await mountPopover();
    const changes = () => opened.bridge.callsOf('plugin:event|emit').filter((c) => c.event === 'zorvu-session-changed');
    expect(changes()).toEqual([]);
    opened.file.values.set('desktop_session', storedSession(3600, 'rt-1'));
    opened.bridge.deliver('zorvu-auth-changed', { toast: 'Signed in' });
    await until(() => $('#sign-out-btn') !== null);
    expect(changes()).toEqual([{ event: 'zorvu-session-changed', payload: {} }]);
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => opened.bridge.callsOf('plugin:app|version').length === 3);
    await drain();
    expect(changes()).toHaveLength(1);
    click('#sign-out-btn');
    await until(() => changes().length === 2);
    expect($('#sign-in-btn')).not.toBeNull();
  });

  it('a missing settings window is a warning only; a missing QR pairing window is created, 400 × 645 (the start-up one is 400 × 640)', async () => {
    await mountPopover({ store: signedIn() });
    opened.windows.splice(opened.windows.indexOf('settings'), 1);
    click('#settings-btn');
    await until(() => vi.mocked(console.warn).mock.calls.some((c) => String(c[0]).includes('settings')));
    click('#header-qr-btn');
    await until(() => opened.bridge.callsOf('plugin:window|set_focus').length > 0);
    expect(opened.bridge.callsOf('plugin:webview|create_webview_window')).toEqual([
      { options: { label: 'qr-pairing', url: '/', title: 'QR Code', width: 400, height: 645, resizable: true, center: true, visible: false, focus: true, decorations: true } },
    ]);
    expect(opened.bridge.callsOf('plugin:window|show')).toEqual([{ label: 'qr-pairing' }]);
  });

  it('Sign Out clears the session, and the event coming back draws the signed-out view without a notification', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    const stops = realtime.stopPresence.mock.calls.length;
    click('#sign-out-btn');
    await until(() => $('#sign-in-btn') !== null);
    expect(opened.file.saved).not.toHaveProperty('desktop_session');
    expect(opened.file.saved).not.toHaveProperty('desktop_device_row_id');
    expect(opened.bridge.callsOf('plugin:event|emit')).toEqual([
      { event: 'zorvu-auth-changed', payload: {} },
      { event: 'zorvu-session-changed', payload: {} },
    ]);
    expect(realtime.stopPresence.mock.calls.length).toBe(stops + 1);
    expect(notifications()).toEqual([]);
  });
});

describe('both views', () => {
  it.each([
    ['signed out', {}],
    ['signed in', signedIn()],
  ])('%s: Quit exits with 0, the backdrop hides the popover, a click in the card does not', async (_name, store) => {
    await mountPopover({ store });
    click('.menu-popup');
    click('#popover-backdrop');
    click('#quit-btn');
    await until(() => opened.bridge.callsOf('plugin:process|exit').length > 0);
    expect(opened.bridge.callsOf('plugin:process|exit')).toEqual([{ code: 0 }]);
    expect(opened.bridge.callsOf('plugin:window|hide')).toEqual([{ label: 'main' }]);
  });

  it.each([
    ['linux', []],
    ['macos', [{ visible: false }, { visible: true }]],
  ])('on %s the tray-only switch saves its value; the dock follows on macOS only', async (platform, dock) => {
    const bridge = new FakeBridge('main', { platform, family: 'unix', arch: 'x86_64', version: '1', exe_extension: '', eol: '\n' });
    bridge.handle('plugin:app|set_dock_visibility', () => null);
    await mountPopover({ store: { tray_only: false }, bridge });
    const box = $<HTMLInputElement>('#tray-only-checkbox')!;
    expect(box.checked).toBe(false);
    box.click();
    await until(() => opened.file.saved.tray_only === true);
    $<HTMLInputElement>('#tray-only-checkbox')!.click();
    await until(() => opened.file.saved.tray_only === false);
    await drain();
    expect(bridge.callsOf('plugin:app|set_dock_visibility')).toEqual(dock);
  });

  it('refreshes on focus (after a heartbeat), on a devices refresh and on a local sign-in; a toast follows its refresh', async () => {
    await mountPopover();
    const versions = () => opened.bridge.callsOf('plugin:app|version').length;
    expect(versions()).toBe(1);
    opened.bridge.deliver('zorvu://focus', null, 'main');
    expect(realtime.heartbeatNow).toHaveBeenCalledTimes(1);
    opened.bridge.deliver('zorvu://blur', null, 'main');
    opened.bridge.deliver('zorvu-devices-refresh', {});
    opened.notifyLocalAuthListeners();
    await until(() => versions() === 4);
    expect(realtime.heartbeatNow).toHaveBeenCalledTimes(1);

    opened.bridge.deliver('zorvu-auth-changed', { toast: 'Signed in' });
    opened.bridge.deliver('zorvu-auth-changed', null);
    opened.bridge.deliver('zorvu-auth-changed', { toast: '' });
    await until(() => versions() === 7);
    await until(() => notifications().length === 1);
    expect(notifications()).toEqual(['Signed in']);
    const calls = opened.bridge.calls.map((c) => c.cmd);
    expect(calls.lastIndexOf('plugin:app|version')).toBeLessThan(calls.indexOf('show_notification'));
  });

  it('a mount whose listener the shell refuses rejects', async () => {
    await expect(
      mountPopover({
        bridge: new FakeBridge('main').handle('plugin:event|listen', () => {
          throw 'Command plugin:event|listen not allowed by ACL';
        }),
      }),
    ).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  });

  it('mount and every refresh end by requesting a frame sync, measured two frames later', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    await mountPopover();
    const runFrames = async (syncs: number) => {
      for (let i = 0; i < 2; i += 1) frames.splice(0).forEach((f) => f(0));
      await until(() => opened.bridge.callsOf('sync_main_popover_frame').length === syncs);
    };
    await runFrames(1);
    expect(opened.bridge.callsOf('sync_main_popover_frame')).toEqual([{ width: 360, height: 280 }]);
    opened.bridge.deliver('zorvu-devices-refresh', {});
    await until(() => frames.length > 0);
    await runFrames(2);
  });

  // The shell loads the hidden windows' pages once the popover says so: not
  // before the view the popover settles on at start is drawn, so that they do
  // not slow it down.
  it.each([
    { view: 'the guest view', store: {} },
    { view: 'the signed-in view, after the realtime start has read the device list again', store: signedIn() },
  ])('tells the shell once that its first complete view is drawn: $view, two frames later', async ({ store }) => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    const runFrames = () => {
      for (let i = 0; i < 2; i += 1) frames.splice(0).forEach((f) => f(0));
    };
    const poll = deferred<Response>();
    let deviceReads = 0;
    await mountPopover({
      store,
      routes: { 'GET /api/devices': () => (++deviceReads === 2 ? poll.promise : json({ devices: DEVICES })) },
    });
    const ready = () => opened.bridge.callsOf('zorvu://page-ready').length;
    if (deviceReads > 0) {
      await until(() => deviceReads === 2 && realtime.startTransferInbox.mock.calls.length === 1);
      runFrames();
      await drain();
      expect(ready()).toBe(0);
      poll.resolve(json({ devices: DEVICES }));
      await until(() => frames.length > 0);
    }
    expect(ready()).toBe(0);
    runFrames();
    await until(() => ready() === 1);
    opened.bridge.deliver('zorvu-devices-refresh', {});
    await until(() => frames.length > 0);
    runFrames();
    await drain();
    expect(ready()).toBe(1);
  });

  it('a mount whose store cannot be read rejects, which the router shows as its error page', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.resetModules();
    document.body.innerHTML = '<div id="app"></div>';
    const bridge = installFakeBridge('main')
      .handle('plugin:app|version', () => '1.3.0')
      .handle('plugin:store|load', () => {
        throw 'store file is unreadable';
      });
    void bridge;
    const { mountCurrentWindow, showErrorPage } = await import('../../src/router');
    await mountCurrentWindow().catch(showErrorPage);
    expect(document.body.textContent).toBe('store file is unreadable');
    error.mockRestore();
  });
});

describe('session and start failures', () => {
  const offline: Route = () => {
    throw new TypeError('Load failed');
  };

  it('with the network down and the token about to expire: three messages in order, signed in with an empty list', async () => {
    // The client library retries a refresh that got no answer for up to 30 s (and logs each try).
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    useFakeClock();
    const mounting = mountPopover({ store: signedIn(30), routes: { 'POST /auth/v1/token': offline, 'GET /api/devices': offline, 'GET /api/user/profile': offline } });
    await until(() => opened?.bridge === window.__ZORVU_IPC__);
    for (let waited = 0; notifications().length < 3; waited += 1_000) {
      if (waited > 120_000) throw new Error(`only these messages came: ${JSON.stringify(notifications())}`);
      await vi.advanceTimersByTimeAsync(1_000);
    }
    await mounting;
    const m = 'Failed to fetch (Load failed)';
    expect(notifications()).toEqual([
      `Could not refresh session: ${m}. Check your network and try opening the menu again.`,
      `Could not load account data: ${m}`,
      `Could not refresh session: ${m}. Check your network and try again.`,
    ]);
    expect($('#sign-out-btn')).not.toBeNull();
    expect($('.empty-state')).not.toBeNull();
    expect(realtime.startPresence).not.toHaveBeenCalled();
  });

  it('a refused session refresh signs out without a message', async () => {
    await mountPopover({
      store: signedIn(30),
      routes: { 'POST /auth/v1/token': () => json({ code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found' }, 400) },
    });
    expect($('#sign-in-btn')).not.toBeNull();
    expect(opened.file.saved).not.toHaveProperty('desktop_session');
    expect(notifications()).toEqual([]);
  });

  it('a refused inbox subscription is reported once, and presence and the poll still run', async () => {
    realtime.startTransferInbox.mockRejectedValue(channelFailure('CHANNEL_ERROR'));
    await mountPopover({ store: signedIn() });
    await until(() => opened.fetch.to('GET /api/devices').length === 2);
    expect(notifications()).toEqual(['Could not subscribe to incoming transfers: CHANNEL_ERROR']);
  });

  it.each([
    ['the registration', { 'POST /api/devices/register-desktop': () => json({ error: 'register_failed' }, 500) }, 'register_failed', false],
    ['joining presence', {}, 'TIMED_OUT', true],
  ])('a failure of %s says "Could not start presence" and starts nothing further', async (_name, routes, message, joining) => {
    if (joining) realtime.startPresence.mockRejectedValue(channelFailure('TIMED_OUT'));
    await mountPopover({ store: signedIn(), routes });
    await until(() => notifications().length === 1);
    expect(notifications()).toEqual([`Could not start presence: ${message}`]);
    await drain();
    expect(realtime.startTransferInbox).not.toHaveBeenCalled();
    expect(opened.fetch.to('GET /api/devices')).toHaveLength(1);
  });

  it('signing out while a start waits for the registration ends that start without a message', async () => {
    const registration = deferred<Response>();
    await mountPopover({ store: signedIn(), routes: { 'POST /api/devices/register-desktop': () => registration.promise } });
    await until(() => opened.fetch.to('POST /api/devices/register-desktop').length === 1);
    click('#sign-out-btn');
    await until(() => $('#sign-in-btn') !== null);
    registration.resolve(json({ device: { id: ROW_ID } }));
    await drain();
    expect(realtime.startPresence).not.toHaveBeenCalled();
    expect(notifications()).toEqual([]);
  });

  it('two focus events in quick succession: only the start that began last joins presence and the inbox', async () => {
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    realtime.startPresence.mockClear();
    realtime.startTransferInbox.mockClear();
    const registrations = opened.fetch.to('POST /api/devices/register-desktop').length;
    opened.bridge.deliver('zorvu://focus', null, 'main');
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => opened.fetch.to('POST /api/devices/register-desktop').length === registrations + 2);
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    await drain();
    expect(realtime.startPresence).toHaveBeenCalledTimes(1);
    expect(realtime.startTransferInbox).toHaveBeenCalledTimes(1);
  });
});

describe('trying again by itself', () => {
  const offline: Route = () => {
    throw new TypeError('Load failed');
  };
  const registrations = () => opened.fetch.to('POST /api/devices/register-desktop').length;
  const inboxEvents = () => realtime.startTransferInbox.mock.calls.at(-1)![2] as { onLost: (failure: unknown) => void; onCaughtUp: () => void };
  const presenceEvents = () => realtime.startPresence.mock.calls.at(-1)![3] as { onLost: (failure: unknown) => void };

  /** Moves the clock by `ms` less one, checks that no start began, then by one more and waits for it. */
  async function nextStartAfter(ms: number): Promise<void> {
    const before = registrations();
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(registrations(), `no start before ${ms} ms`).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => registrations() === before + 1);
  }

  it('a start that failed on the network, 1 s later, then after twice as long each time up to 60 s; notified once; then it catches up', async () => {
    useFakeClock();
    await mountPopover({ store: signedIn(), routes: { 'POST /api/devices/register-desktop': offline } });
    await until(() => notifications().length === 1);
    for (const delay of [1_000, 2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]) {
      await nextStartAfter(delay);
      await drain();
    }
    expect(notifications()).toEqual(['Could not start presence: Failed to fetch (Load failed)']);
    expect(vi.mocked(console.warn)).toHaveBeenCalledWith('[Notices] still failing:', 'Could not start presence: Failed to fetch (Load failed)');

    opened.fetch.routes['POST /api/devices/register-desktop'] = () => json({ device: { id: ROW_ID } });
    await nextStartAfter(60_000);
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    expect(realtime.startTransferInbox.mock.calls[0][1]).toBe(ROW_ID);
    // Up again: the next failure is notified again.
    opened.fetch.routes['POST /api/devices/register-desktop'] = offline;
    inboxEvents().onCaughtUp();
    inboxEvents().onLost(channelFailure('CHANNEL_ERROR'));
    await nextStartAfter(1_000);
    await until(() => notifications().length === 2);
  });

  // A failure that passes by itself is tried again; a refusal would be
  // refused again: the start ends there, until the popover's next refresh.
  it.each([
    { name: 'a registration without an answer', route: offline, message: 'Failed to fetch (Load failed)', again: true },
    { name: 'a registration answered 503', route: () => json({ error: 'backend_busy' }, 503), message: 'backend_busy', again: true },
    { name: 'a registration answered 500 without a body', route: () => new Response(null, { status: 500 }), message: 'register_desktop_500', again: true },
    { name: 'a registration refused with 403', route: () => json({ error: 'device_limit_reached' }, 403), message: 'device_limit_reached', again: false },
    { name: 'a registration refused with 409 without a body', route: () => new Response(null, { status: 409 }), message: 'register_desktop_409', again: false },
  ])('$name: "Could not start presence", then tried again by itself: $again', async ({ route, message, again }: { route: Route; message: string; again: boolean }) => {
    useFakeClock();
    await mountPopover({ store: signedIn(), routes: { 'POST /api/devices/register-desktop': route } });
    await until(() => notifications().length === 1);
    expect(notifications()).toEqual([`Could not start presence: ${message}`]);
    if (again) {
      await nextStartAfter(1_000);
      await nextStartAfter(2_000);
    } else {
      const before = registrations();
      await vi.advanceTimersByTimeAsync(120_000);
      expect(registrations()).toBe(before);
      opened.bridge.deliver('zorvu://focus', null, 'main');
      await until(() => registrations() === before + 1);
      await until(() => notifications().length === 2);
      await vi.advanceTimersByTimeAsync(120_000);
      expect(registrations()).toBe(before + 1);
    }
    expect(realtime.startPresence).not.toHaveBeenCalled();
  });

  it.each([
    ['the inbox subscription is lost', () => inboxEvents().onLost(channelFailure('CLOSED'))],
    ['a catch-up fails without an answer', () => inboxEvents().onLost(answerFailure('TypeError: Failed to fetch (Load failed)', 0))],
    ['a catch-up fails on a 503', () => inboxEvents().onLost(answerFailure('upstream unavailable', 503))],
    ['the presence channel is lost', () => presenceEvents().onLost(channelFailure('CHANNEL_ERROR'))],
  ])('when %s: the realtime services start again 1 s later, 2 s while they do not catch up, 1 s once they did', async (_name, lose) => {
    useFakeClock();
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    inboxEvents().onCaughtUp();
    lose();
    await nextStartAfter(1_000);
    await until(() => realtime.startTransferInbox.mock.calls.length === 2);
    lose();
    await nextStartAfter(2_000);
    await until(() => realtime.startTransferInbox.mock.calls.length === 3);
    inboxEvents().onCaughtUp();
    lose();
    await nextStartAfter(1_000);
    expect(notifications()).toEqual([]);
  });

  it('a catch-up refused (an expired token) is not tried again by itself: the next refresh starts anew', async () => {
    useFakeClock();
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    inboxEvents().onCaughtUp();
    inboxEvents().onLost(answerFailure('JWT expired', 401));
    const before = registrations();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(registrations()).toBe(before);
    opened.bridge.deliver('zorvu://focus', null, 'main');
    await until(() => realtime.startTransferInbox.mock.calls.length === 2);
  });

  it('an inbox subscription that failed on its channel is tried again by itself and notified once', async () => {
    useFakeClock();
    realtime.startTransferInbox.mockRejectedValue(channelFailure('CHANNEL_ERROR'));
    await mountPopover({ store: signedIn() });
    await until(() => notifications().length === 1);
    await nextStartAfter(1_000);
    await until(() => realtime.startTransferInbox.mock.calls.length === 2);
    await nextStartAfter(2_000);
    await until(() => realtime.startTransferInbox.mock.calls.length === 3);
    expect(notifications()).toEqual(['Could not subscribe to incoming transfers: CHANNEL_ERROR']);
  });

  it('a session refresh without an answer is tried again by itself, its repeats only logged; each opening of the popover tells it again', async () => {
    // The client library retries a refresh that got no answer for up to 30 s (and logs each try).
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    useFakeClock();
    await mountPopover({ store: signedIn() });
    await until(() => realtime.startTransferInbox.mock.calls.length === 1);
    // The backend is away as the access token runs out; the popover opens.
    opened.file.values.set('desktop_session', storedSession(30, 'rt-1'));
    opened.fetch.routes['POST /auth/v1/token'] = offline;
    opened.bridge.deliver('zorvu://focus', null, 'main');
    const refreshes = () => opened.fetch.to('POST /auth/v1/token').length;
    const tryAgain = (n: unknown) => String(n).endsWith('Check your network and try again.');
    for (let waited = 0; !notifications().some(tryAgain); waited += 1_000) {
      if (waited > 120_000) throw new Error(`only these messages came: ${JSON.stringify(notifications())}`);
      await vi.advanceTimersByTimeAsync(1_000);
    }
    const tried = refreshes();
    for (let waited = 0; refreshes() === tried; waited += 1_000) {
      if (waited > 120_000) throw new Error('the refresh was not tried again');
      await vi.advanceTimersByTimeAsync(1_000);
    }
    await vi.advanceTimersByTimeAsync(60_000);
    const m = 'Failed to fetch (Load failed)';
    const opening = [
      `Could not refresh session: ${m}. Check your network and try opening the menu again.`,
      `Could not load account data: ${m}`,
      `Could not refresh session: ${m}. Check your network and try again.`,
    ];
    expect(notifications()).toEqual(opening);

    // The popover opens again while the backend is still away.
    opened.bridge.deliver('zorvu://focus', null, 'main');
    for (let waited = 0; notifications().length < 6; waited += 1_000) {
      if (waited > 120_000) throw new Error(`only these messages came: ${JSON.stringify(notifications())}`);
      await vi.advanceTimersByTimeAsync(1_000);
    }
    await vi.advanceTimersByTimeAsync(60_000);
    expect(notifications()).toEqual([...opening, ...opening]);
  });

  it('signing out drops a pending retry', async () => {
    useFakeClock();
    await mountPopover({ store: signedIn(), routes: { 'POST /api/devices/register-desktop': offline } });
    await until(() => notifications().length === 1);
    click('#sign-out-btn');
    await until(() => $('#sign-in-btn') !== null);
    const before = registrations();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(registrations()).toBe(before);
  });
});
