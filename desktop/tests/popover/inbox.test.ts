// The incoming-transfer inbox: its row-change subscription, its start and
// stop, how an insert brings up the `receive` window with the id, and the
// notification of the arrival that Show Notifications allows.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { json, type Route } from '../session/fixtures';
import { drain, openMainWindow, SESSION, tearDownMainWindow, until, useFakeClock, type MainWindow } from './main-window';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(tearDownMainWindow);

/** Starts the inbox and lets the server accept the subscription. */
async function subscribed(win: MainWindow, deviceRowId = 'dev-desktop-1') {
  const start = win.inbox.startTransferInbox(SESSION, deviceRowId);
  const channel = win.realtime.channels.at(-1)!;
  channel.report('SUBSCRIBED');
  await start;
  return channel;
}

const shellSteps = (win: MainWindow) =>
  win.bridge.calls
    .filter((c) => /window\|(show|set_focus)$|webview\|create|event\|emit_to/.test(c.cmd))
    .map((c) => (c.cmd === 'plugin:event|emit_to' ? `emit ${c.args.target} ${c.args.event} ${JSON.stringify(c.args.payload)}` : `${c.cmd.split('|')[1]} ${c.args.label ?? (c.args.options as { label: string }).label}`));

describe('startTransferInbox', () => {
  it('subscribes to the inserts addressed to the trimmed device row id, on a public channel', async () => {
    const win = await openMainWindow();
    const channel = await subscribed(win, '  dev-desktop-1\t');
    expect(channel.name).toBe('transfers_rx_dev-desktop-1');
    // The library's default channel options: not private.
    expect(channel.params).toBeUndefined();
    expect(channel.bindings.map((b) => [b.type, b.filter])).toEqual([
      ['postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: 'receiver_device_id=eq.dev-desktop-1' }],
    ]);
  });

  it.each([
    ['a blank device row id', async (win: MainWindow) => win.inbox.startTransferInbox(SESSION, ' \n '), 'device_row_id_required'],
    [
      'no shared client',
      async (win: MainWindow) => {
        win.backend.dropSharedClient();
        return win.inbox.startTransferInbox(SESSION, 'dev-desktop-1');
      },
      'desktop_auth_supabase_not_initialized',
    ],
  ])('fails before making a channel with %s', async (_name, start, message) => {
    const win = await openMainWindow();
    await expect(start(win)).rejects.toThrow(message);
    expect(win.realtime.channels).toEqual([]);
  });

  it.each([
    ['CHANNEL_ERROR with the library error', 'CHANNEL_ERROR', new Error('mismatch between server and client bindings for postgres changes'), 'mismatch between server and client bindings for postgres changes'],
    ['CHANNEL_ERROR alone', 'CHANNEL_ERROR', undefined, 'CHANNEL_ERROR'],
    ['TIMED_OUT', 'TIMED_OUT', undefined, 'TIMED_OUT'],
  ])('fails on %s; the channel is not recorded', async (_name, status, err, message) => {
    const win = await openMainWindow();
    const start = win.inbox.startTransferInbox(SESSION, 'dev-desktop-1');
    const [channel] = win.realtime.channels;
    channel.report('CLOSED');
    channel.report(status, err);
    channel.report('SUBSCRIBED');
    await expect(start).rejects.toThrow(message);
    win.inbox.stopTransferInbox();
    expect(channel.removed).toBe(false);
    channel.insert({ id: 't-1' });
    await drain();
    expect(shellSteps(win)).toEqual([]);
  });

  it('fails with transfers_realtime_subscribe_timeout when nothing is decided within 15 s', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const start = win.inbox.startTransferInbox(SESSION, 'dev-desktop-1');
    const outcome = start.catch((err: Error) => err.message);
    await vi.advanceTimersByTimeAsync(14_999);
    win.realtime.channels[0].report('CLOSED');
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('transfers_realtime_subscribe_timeout');
  });

  it('a new start leaves the running channel before it makes its own; a stop leaves it too', async () => {
    const win = await openMainWindow();
    await subscribed(win, 'dev-a');
    await subscribed(win, 'dev-b');
    win.inbox.stopTransferInbox();
    win.inbox.stopTransferInbox();
    expect(win.realtime.log).toEqual(['create transfers_rx_dev-a', 'remove transfers_rx_dev-a', 'create transfers_rx_dev-b', 'remove transfers_rx_dev-b']);
  });

  it('a start overtaken while it waits records nothing', async () => {
    const win = await openMainWindow();
    const first = win.inbox.startTransferInbox(SESSION, 'dev-desktop-1');
    const [channel] = win.realtime.channels;
    win.inbox.stopTransferInbox();
    await expect(first).rejects.toMatchObject({ name: 'SupersededStart' });
    channel.report('SUBSCRIBED');
    channel.insert({ id: 't-1' });
    await drain();
    win.inbox.stopTransferInbox();
    expect(channel.removed).toBe(false);
    expect(shellSteps(win)).toEqual([]);
  });
});

describe('an insert', () => {
  it('with the receive window present: shows and focuses it, then hands it the id at once', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const channel = await subscribed(win);
    channel.insert({ id: 't-1', receiver_device_id: 'dev-desktop-1' });
    await until(() => shellSteps(win).length === 3);
    expect(shellSteps(win)).toEqual(['show receive', 'set_focus receive', 'emit receive transfer-incoming {"transferId":"t-1"}']);
  });

  it.each([[{ id: '' }], [{ id: 42 }], [{}]])('without a usable id (%j) is ignored', async (row) => {
    const win = await openMainWindow();
    const channel = await subscribed(win);
    channel.insert(row);
    await drain();
    expect(shellSteps(win)).toEqual([]);
  });

  it('without a receive window creates one, centred and hidden, and emits 500 ms after showing it; inserts that come together share it', async () => {
    const win = await openMainWindow();
    let windows = ['main'];
    win.bridge
      .handle('plugin:window|get_all_windows', () => windows)
      .handle('plugin:webview|create_webview_window', () => {
        windows = ['main', 'receive'];
        return null;
      });
    useFakeClock();
    const channel = await subscribed(win);
    channel.insert({ id: 't-1' });
    channel.insert({ id: 't-2' });
    await until(() => win.bridge.callsOf('plugin:window|set_focus').length === 2);
    expect(win.bridge.callsOf('plugin:webview|create_webview_window')).toEqual([
      {
        options: {
          label: 'receive',
          url: '/',
          title: 'Received Content',
          width: 420,
          height: 580,
          resizable: false,
          maximizable: false,
          minimizable: false,
          visible: false,
          focus: true,
          decorations: true,
          center: true,
        },
      },
    ]);
    await vi.advanceTimersByTimeAsync(499);
    expect(win.bridge.callsOf('plugin:event|emit_to')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => win.bridge.callsOf('plugin:event|emit_to').length === 2);
    expect(win.bridge.callsOf('plugin:event|emit_to').map((c) => c.payload)).toEqual([{ transferId: 't-1' }, { transferId: 't-2' }]);
  });

  it.each([
    ['the window cannot be created', 'plugin:webview|create_webview_window', 'a window with label `receive` already exists'],
    ['the window cannot be shown', 'plugin:window|show', 'window not found'],
    ['the event cannot be sent', 'plugin:event|emit_to', 'Command plugin:event|emit_to not allowed by ACL'],
  ])('is logged when %s; nothing else happens', async (_name, cmd, failure) => {
    const win = await openMainWindow();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    if (cmd.includes('create')) win.bridge.handle('plugin:window|get_all_windows', () => ['main']);
    win.bridge.handle(cmd, () => {
      throw failure;
    });
    const channel = await subscribed(win);
    channel.insert({ id: 't-1' });
    await until(() => error.mock.calls.length > 0);
    const [text, err] = error.mock.calls[0];
    expect(text).toBe('[TransferInbox] open receive window failed:');
    expect(err instanceof Error ? err.message : err).toBe(failure);
    expect(win.bridge.callsOf('show_notification')).toEqual([]);
  });

  it('on a stopped inbox is not handled', async () => {
    const win = await openMainWindow();
    const channel = await subscribed(win);
    win.inbox.stopTransferInbox();
    channel.insert({ id: 't-1' });
    await drain();
    expect(shellSteps(win)).toEqual([]);
  });
});

describe('the notification of an insert', () => {
  const SETTINGS_KEY = 'zorvu-settings';
  const stored = (showNotifications: boolean) =>
    JSON.stringify({ launchAtLogin: true, showNotifications, autoDownload: false, downloadPath: '~/Downloads' });
  /** The devices table of the account: the row of the `id` asked for, if any. */
  const devicesTable =
    (rows: { id: string; name: unknown }[]): Route =>
    (request) =>
      json(rows.filter((r) => `eq.${r.id}` === request.url.searchParams.get('id')).map(({ name }) => ({ name })));
  const notifications = (win: MainWindow) => win.bridge.callsOf('show_notification');
  const emitted = (win: MainWindow) => win.bridge.callsOf('plugin:event|emit_to').map((c) => c.payload);

  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());

  it.each([
    ['nothing stored (the default)', null, 1],
    ['the switch on', stored(true), 1],
    ['the switch off', stored(false), 0],
    ['an unreadable entry (the default)', '{"showNotifications":', 1],
  ])('with %s: the receive window gets the id, and notifications follow the switch', async (_name, entry, count) => {
    if (entry !== null) localStorage.setItem(SETTINGS_KEY, entry);
    const win = await openMainWindow({ 'GET /rest/v1/devices': devicesTable([{ id: 'dev-phone', name: 'Ana’s Phone' }]) });
    const channel = await subscribed(win);
    channel.insert({ id: 't-1', sender_device_id: 'dev-phone', receiver_device_id: 'dev-desktop-1' });
    await until(() => emitted(win).length === 1);
    await drain();
    expect(emitted(win)).toEqual([{ transferId: 't-1' }]);
    expect(notifications(win)).toEqual(Array(count).fill({ title: 'Zorvu', body: 'From Ana’s Phone' }));
  });

  it('reads the switch anew for every transfer', async () => {
    const win = await openMainWindow({ 'GET /rest/v1/devices': devicesTable([{ id: 'dev-phone', name: 'Phone' }]) });
    const channel = await subscribed(win);
    localStorage.setItem(SETTINGS_KEY, stored(false));
    channel.insert({ id: 't-1', sender_device_id: 'dev-phone' });
    await until(() => emitted(win).length === 1);
    await drain();
    localStorage.setItem(SETTINGS_KEY, stored(true));
    channel.insert({ id: 't-2', sender_device_id: 'dev-phone' });
    await until(() => notifications(win).length === 1);
    expect(emitted(win)).toEqual([{ transferId: 't-1' }, { transferId: 't-2' }]);
    expect(notifications(win)).toEqual([{ title: 'Zorvu', body: 'From Phone' }]);
  });

  it.each([
    ['a device without a name', { 'GET /rest/v1/devices': devicesTable([{ id: 'dev-phone', name: '' }]) }, 'dev-phone'],
    ['an unknown device', { 'GET /rest/v1/devices': devicesTable([]) }, 'dev-gone'],
    ['a refused read', { 'GET /rest/v1/devices': () => json({ message: 'permission denied' }, 403) }, 'dev-phone'],
  ])('names the sender "Sender device" for %s', async (_name, routes: Record<string, Route>, sender) => {
    const win = await openMainWindow(routes);
    const channel = await subscribed(win);
    channel.insert({ id: 't-1', sender_device_id: sender });
    await until(() => notifications(win).length === 1);
    expect(notifications(win)).toEqual([{ title: 'Zorvu', body: 'From Sender device' }]);
  });

  it('that cannot be shown is logged; the receive window has its id all the same', async () => {
    const win = await openMainWindow({ 'GET /rest/v1/devices': devicesTable([{ id: 'dev-phone', name: 'Phone' }]) });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    win.bridge.handle('show_notification', () => {
      throw 'org.freedesktop.Notifications was not provided by any .service files';
    });
    const channel = await subscribed(win);
    channel.insert({ id: 't-1', sender_device_id: 'dev-phone' });
    await until(() => error.mock.calls.length > 0);
    expect(error.mock.calls).toEqual([['[TransferInbox] notification failed:', 'org.freedesktop.Notifications was not provided by any .service files']]);
    expect(shellSteps(win)).toEqual(['show receive', 'set_focus receive', 'emit receive transfer-incoming {"transferId":"t-1"}']);
  });
});
