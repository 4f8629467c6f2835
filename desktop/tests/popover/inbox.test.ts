// The incoming-transfer inbox: its row-change subscription, its start and
// stop, how an insert brings up the `receive` window with the id, the
// notification of the arrival that Show Notifications allows, and the
// catch-up of what the subscription could not see, each transfer once.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InboxEvents } from '../../src/popover/inbox';
import { deferred, FakeStoreFile, json, type Route } from '../session/fixtures';
import { drain, FLOW_ENDED_EVENT, openMainWindow, ROW_ID, SESSION, tearDownMainWindow, until, useFakeClock, type MainWindow } from './main-window';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(tearDownMainWindow);

/** Starts the inbox and lets the server accept the subscription. */
async function subscribed(win: MainWindow, deviceRowId = 'dev-desktop-1', events?: InboxEvents) {
  const start = win.inbox.startTransferInbox(SESSION, deviceRowId, events);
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

  it('without a receive window creates one ("Received Content", 420 × 580, centred and hidden), and emits 500 ms after showing it; inserts that come together share it', async () => {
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

describe('the catch-up', () => {
  const MARK = '2030-05-01T10:00:00.000Z';
  const at = (seconds: number) => new Date(Date.parse(MARK) + seconds * 1_000).toISOString();

  type Row = {
    id: string;
    receiver_device_id: string;
    sender_device_id: string;
    created_at: string;
  };
  const row = (id: string, seconds: number, receiver = ROW_ID): Row => ({ id, receiver_device_id: receiver, sender_device_id: 'dev-phone', created_at: at(seconds) });

  /**
   * The `transfers` table as the REST surface reads it (eq and gte filters,
   * an order with the later insert first on a tie, a limit, the columns
   * selected). Rows pushed later are read by later requests.
   */
  function transfersTable(rows: Row[]): Route {
    return (request) => {
      const query = [...request.url.searchParams];
      const cell = (r: Row, column: string) => (r as unknown as Record<string, string>)[column];
      let out = rows
        .map((r, index) => ({ r, index }))
        .filter(({ r }) =>
          query.every(([key, value]) => {
            if (['select', 'order', 'limit'].includes(key)) return true;
            const dot = value.indexOf('.');
            const [op, operand] = [value.slice(0, dot), value.slice(dot + 1)];
            if (op === 'eq') return cell(r, key) === operand;
            if (op === 'gte') return Date.parse(cell(r, key)) >= Date.parse(operand);
            throw new Error(`a filter the table does not know: ${key}=${value}`);
          }),
        );
      const order = request.url.searchParams.get('order');
      if (order) {
        const [column, direction] = order.split('.');
        const sign = direction === 'desc' ? -1 : 1;
        out = out.sort((a, b) => sign * (Date.parse(cell(a.r, column)) - Date.parse(cell(b.r, column)) || a.index - b.index));
      }
      const limit = request.url.searchParams.get('limit');
      const picked = out.map(({ r }) => r).slice(0, limit === null ? undefined : Number(limit));
      const columns = (request.url.searchParams.get('select') ?? '').split(',');
      return json(picked.map((r) => Object.fromEntries(columns.map((c) => [c, cell(r, c)]))));
    };
  }

  const markedStore = (mark: { created_at: string; handled: { id: string; created_at: string }[] } | null) =>
    new FakeStoreFile({
      desktop_session: SESSION,
      desktop_device_row_id: ROW_ID,
      ...(mark ? { desktop_inbox_marks: { [ROW_ID]: mark, 'dev-other-account': { created_at: at(-99), handled: [] } } } : {}),
    });
  const handedOver = (win: MainWindow) =>
    win.bridge
      .callsOf('plugin:event|emit_to')
      .filter((c) => c.event === 'transfer-incoming')
      .map((c) => (c.payload as { transferId: string }).transferId);
  const storedMark = (file: FakeStoreFile) => (file.saved.desktop_inbox_marks as Record<string, unknown> | undefined)?.[ROW_ID];
  const reads = (win: MainWindow) => win.fetch.to('GET /rest/v1/transfers');

  it('after the subscription hands over, oldest first, the transfers from the mark on not handed over yet, each with its notification', async () => {
    const file = markedStore({ created_at: MARK, handled: [{ id: 't-at-mark-seen', created_at: MARK }] });
    const rows = [row('t-before', -1), row('t-at-mark-seen', 0), row('t-at-mark-new', 0), row('t-2', 2), row('t-1', 1), row('t-elsewhere', 1, 'dev-laptop')];
    const devices: Route = () => json([{ name: 'Phone' }]);
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows), 'GET /rest/v1/devices': devices }, file);
    await subscribed(win);
    await until(() => handedOver(win).length === 3);
    await until(() => win.bridge.callsOf('show_notification').length === 3);
    expect(new Set(win.bridge.callsOf('show_notification').map((c) => c.body))).toEqual(new Set(['From Phone']));
    await drain();
    expect(handedOver(win)).toEqual(['t-at-mark-new', 't-1', 't-2']);
    // This window's read (the window of the test before may still be reading as this one opens).
    const read = reads(win).find((r) => r.url.searchParams.get('created_at') === `gte.${MARK}`);
    expect(Object.fromEntries(read?.url.searchParams ?? [])).toEqual({
      select: 'id,sender_device_id,created_at',
      receiver_device_id: `eq.${ROW_ID}`,
      created_at: `gte.${MARK}`,
      order: 'created_at.desc',
      limit: '20',
    });
    // The mark is the newest handed over; the ids before it are let go, and other devices' marks stay.
    await until(() => JSON.stringify(storedMark(file)) === JSON.stringify({ created_at: at(2), handled: [{ id: 't-2', created_at: at(2) }] }));
    expect(Object.keys(file.saved.desktop_inbox_marks as object)).toEqual([ROW_ID, 'dev-other-account']);
  });

  it('hands over the newest 20 when more were missed, and the mark moves past the others', async () => {
    const file = markedStore({ created_at: MARK, handled: [] });
    const rows = Array.from({ length: 25 }, (_, i) => row(`t-${i + 1}`, i + 1));
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows) }, file);
    await subscribed(win);
    await until(() => handedOver(win).length === 20);
    expect(handedOver(win)).toEqual(rows.slice(5).map((r) => r.id));
    await until(() => (storedMark(file) as { created_at?: string } | undefined)?.created_at === at(25));
  });

  it('an insert reported while the catch-up reads, and read by it as well, is handed over once', async () => {
    const rows = [row('t-missed', 1), row('t-live', 2)];
    const answer = deferred<void>();
    const table = transfersTable(rows);
    const routes: Record<string, Route> = {
      'GET /rest/v1/transfers': async (request) => {
        await answer.promise;
        return table(request);
      },
    };
    const win = await openMainWindow(routes, markedStore({ created_at: MARK, handled: [] }));
    const channel = await subscribed(win);
    await until(() => reads(win).length === 1);
    channel.insert(rows[1]);
    await until(() => handedOver(win).length === 1);
    answer.resolve();
    await until(() => handedOver(win).length === 2);
    await drain();
    expect(handedOver(win)).toEqual(['t-live', 't-missed']);
  });

  it('every later SUBSCRIBED (the library joined again) catches up: what came meanwhile once, nothing twice', async () => {
    const rows = [row('t-1', 1)];
    const events = { onLost: vi.fn(), onCaughtUp: vi.fn() };
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows) }, markedStore({ created_at: MARK, handled: [] }));
    const channel = await subscribed(win, ROW_ID, events);
    await until(() => events.onCaughtUp.mock.calls.length === 1);
    channel.report('CHANNEL_ERROR', new Error('socket closed'));
    expect(events.onLost.mock.calls).toEqual([[expect.objectContaining({ message: 'socket closed', passing: true })]]);
    rows.push(row('t-2', 2), row('t-3', 3));
    channel.report('SUBSCRIBED');
    await until(() => events.onCaughtUp.mock.calls.length === 2);
    channel.insert(rows[2]);
    rows.push(row('t-4', 4));
    channel.insert(rows[3]);
    await until(() => handedOver(win).length === 4);
    await drain();
    expect(handedOver(win)).toEqual(['t-1', 't-2', 't-3', 't-4']);
  });

  it('across a restart of the program: what was handed over stays so, what came while it was not running arrives', async () => {
    const file = markedStore({ created_at: MARK, handled: [] });
    const rows = [row('t-1', 1)];
    const routes = { 'GET /rest/v1/transfers': transfersTable(rows) };
    const first = await openMainWindow(routes, file);
    const channel = await subscribed(first);
    await until(() => handedOver(first).length === 1);
    rows.push(row('t-2', 2));
    channel.insert(rows[1]);
    await until(() => (storedMark(file) as { created_at?: string } | undefined)?.created_at === at(2));

    rows.push(row('t-3', 3));
    const second = await openMainWindow(routes, file);
    await subscribed(second);
    await until(() => handedOver(second).length === 1);
    await drain();
    expect([handedOver(first), handedOver(second)]).toEqual([['t-1', 't-2'], ['t-3']]);
  });

  it('an insert that arrives before the first catch-up has run leaves the mark: a transfer missed before it is found after a restart', async () => {
    const file = markedStore({ created_at: MARK, handled: [] });
    const rows = [row('t-missed', 1), row('t-live', 2)];
    const routes: Record<string, Route> = { 'GET /rest/v1/transfers': () => json({ code: 'XX000', message: 'upstream unavailable' }, 500) };
    const events = { onLost: vi.fn() };
    const first = await openMainWindow(routes, file);
    const channel = await subscribed(first, ROW_ID, events);
    await until(() => events.onLost.mock.calls.length === 1);
    expect(events.onLost.mock.calls).toEqual([[expect.objectContaining({ message: 'upstream unavailable', status: 500 })]]);
    channel.insert(rows[1]);
    await until(() => handedOver(first).length === 1);
    await until(() => JSON.stringify((storedMark(file) as { handled?: unknown })?.handled) === JSON.stringify([{ id: 't-live', created_at: at(2) }]));
    expect((storedMark(file) as { created_at: string }).created_at).toBe(MARK);

    routes['GET /rest/v1/transfers'] = transfersTable(rows);
    const second = await openMainWindow(routes, file);
    await subscribed(second);
    await until(() => handedOver(second).length === 1);
    await drain();
    expect(handedOver(second)).toEqual(['t-missed']);
  });

  it('keeps the newest 100 ids handed over, also while it cannot catch up', async () => {
    const file = markedStore({ created_at: MARK, handled: [] });
    const failing: Route = () => json({ code: 'XX000', message: 'upstream unavailable' }, 500);
    const win = await openMainWindow({ 'GET /rest/v1/transfers': failing, 'GET /rest/v1/devices': () => json([]) }, file);
    const channel = await subscribed(win);
    for (let i = 1; i <= 105; i += 1) channel.insert(row(`t-${i}`, i));
    await until(() => handedOver(win).length === 105);
    const stored = () => (storedMark(file) as { handled: { id: string }[] } | undefined)?.handled ?? [];
    await until(() => stored().at(-1)?.id === 't-105');
    expect(stored().map((h) => h.id)).toEqual(Array.from({ length: 100 }, (_, i) => `t-${i + 6}`));
  });

  // The backend writes `created_at` by its own clock; this computer's may be
  // off by an hour either way, and neither misses nor replays a transfer.
  it.each([
    { clock: 'an hour ahead', offsetMs: 3_600_000, before: ['t-old-1', 't-old-2', 't-old-3'] },
    { clock: 'an hour behind', offsetMs: -3_600_000, before: ['t-old-1', 't-old-2', 't-old-3'] },
    { clock: 'an hour ahead, nothing received before', offsetMs: 3_600_000, before: [] },
    { clock: 'an hour behind, nothing received before', offsetMs: -3_600_000, before: [] },
  ])('a device without a mark, this clock $clock: what it received before is history, what comes after arrives, also across a restart', async ({ offsetMs, before }) => {
    // The server's time, `seconds` after the first sign-in.
    const signIn = Date.now() - offsetMs;
    const serverRow = (id: string, seconds: number): Row => ({ ...row(id, 0), created_at: new Date(signIn + seconds * 1_000).toISOString() });
    const file = markedStore(null);
    // Two of the transfers received before came at the same moment.
    const rows = before.map((id, i) => serverRow(id, i === 0 ? -20 : -10));
    const routes = { 'GET /rest/v1/transfers': transfersTable(rows) };
    const first = await openMainWindow(routes, file);
    const channel = await subscribed(first);
    await until(() => storedMark(file) !== undefined);
    rows.push(serverRow('t-live', 2));
    channel.insert(rows.at(-1)!);
    await until(() => handedOver(first).length === 1);
    await drain();
    expect(handedOver(first)).toEqual(['t-live']);

    rows.push(serverRow('t-away', 5));
    const second = await openMainWindow(routes, file);
    await subscribed(second);
    await until(() => handedOver(second).length === 1);
    await drain();
    expect(handedOver(second)).toEqual(['t-away']);
  });

  it('hands what it caught up over one at a time, each once the receive window has ended the flow before; a live insert goes at once', async () => {
    const rows = [row('t-1', 1), row('t-2', 2), row('t-3', 3)];
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows) }, markedStore({ created_at: MARK, handled: [] }));
    const ends = new Map<string, () => void>();
    win.receiveOutcome = (id) => {
      ends.set(id, () => win.bridge.deliver(FLOW_ENDED_EVENT, { transferId: id, retry: false }, 'main'));
      return null;
    };
    const channel = await subscribed(win);
    await until(() => handedOver(win).length === 1);
    await drain();
    expect(handedOver(win)).toEqual(['t-1']);
    channel.insert(row('t-live', 4));
    await until(() => handedOver(win).length === 2);
    await drain();
    expect(handedOver(win)).toEqual(['t-1', 't-live']);
    ends.get('t-live')!();
    await drain();
    expect(handedOver(win)).toEqual(['t-1', 't-live']);
    ends.get('t-1')!();
    await until(() => handedOver(win).length === 3);
    ends.get('t-2')!();
    await until(() => handedOver(win).length === 4);
    expect(handedOver(win)).toEqual(['t-1', 't-live', 't-2', 't-3']);
  });

  it('a receive window that does not answer holds the next transfer for 2 minutes, no longer', async () => {
    const rows = [row('t-1', 1), row('t-2', 2)];
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows) }, markedStore({ created_at: MARK, handled: [] }));
    win.receiveOutcome = () => null;
    useFakeClock();
    await subscribed(win);
    await until(() => handedOver(win).length === 1);
    await vi.advanceTimersByTimeAsync(119_999);
    expect(handedOver(win)).toEqual(['t-1']);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => handedOver(win).length === 2);
    // Not answered, it counts as handed over: a restart does not offer it again.
    const second = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable(rows) }, win.file);
    await subscribed(second);
    await until(() => reads(second).length > 0);
    await drain();
    expect(handedOver(second)).toEqual([]);
  });

  it('a transfer whose receive failed for a reason that passes is offered again at the next catch-up, also after a restart; one shown or failed for good is not', async () => {
    const file = markedStore({ created_at: MARK, handled: [] });
    const rows = [row('t-passing', 1), row('t-shown', 2), row('t-final', 3)];
    const routes = { 'GET /rest/v1/transfers': transfersTable(rows) };
    const events = { onCaughtUp: vi.fn() };
    const first = await openMainWindow(routes, file);
    first.receiveOutcome = (id) => ({ retry: id.endsWith('passing') });
    const channel = await subscribed(first, ROW_ID, events);
    await until(() => events.onCaughtUp.mock.calls.length === 1);
    rows.push(row('t-live-passing', 4));
    channel.insert(rows.at(-1)!);
    await until(() => handedOver(first).length === 4);
    await drain();
    // The library joins again: a catch-up.
    channel.report('SUBSCRIBED');
    await until(() => handedOver(first).length === 6);
    await drain();
    expect(handedOver(first)).toEqual(['t-passing', 't-shown', 't-final', 't-live-passing', 't-passing', 't-live-passing']);

    // Still failing; then the program starts again (the missing credentials file added, say).
    await until(() => JSON.stringify((storedMark(file) as { handled: { id: string }[] }).handled.map((h) => h.id)) === JSON.stringify(['t-shown', 't-final']));
    // The mark stops at the oldest transfer still to receive.
    expect((storedMark(file) as { created_at: string }).created_at).toBe(at(1));
    const second = await openMainWindow(routes, file);
    await subscribed(second);
    await until(() => handedOver(second).length === 2);
    await drain();
    expect(handedOver(second)).toEqual(['t-passing', 't-live-passing']);
    // Received now: the mark moves past them all.
    await until(() => (storedMark(file) as { created_at: string }).created_at === at(4));
  });

  it.each(['CLOSED', 'CHANNEL_ERROR', 'TIMED_OUT'])('a subscription that reports %s afterwards is reported lost; the inbox it stopped itself reports nothing', async (status) => {
    const events = { onLost: vi.fn(), onCaughtUp: vi.fn() };
    const win = await openMainWindow({ 'GET /rest/v1/transfers': transfersTable([]) }, markedStore({ created_at: MARK, handled: [] }));
    const channel = await subscribed(win, ROW_ID, events);
    await until(() => events.onCaughtUp.mock.calls.length === 1);
    channel.report(status);
    const lost = [[expect.objectContaining({ message: status, passing: true })]];
    expect(events.onLost.mock.calls).toEqual(lost);
    win.inbox.stopTransferInbox();
    channel.report('CLOSED');
    expect(events.onLost.mock.calls).toEqual(lost);
  });
});
