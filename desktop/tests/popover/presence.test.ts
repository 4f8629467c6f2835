// Account presence in the `main` window: the channel it joins, the beats
// (table update, then pulse), the pulse map and the online window, the wake
// beats, and the sign-out when this device is revoked.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { json, USER } from '../session/fixtures';
import type { FakeChannel } from './fake-channel';
import { drain, openMainWindow, ROW_ID, SESSION, tearDownMainWindow, until, updated, useFakeClock, type MainWindow } from './main-window';

type PulseMap = ReadonlyMap<string, number>;

beforeEach(() => {
  // The module logs every beat and status; the tests look at the lines they need.
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(tearDownMainWindow);

const ISO_UTC_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

/** Starts presence and lets the server accept the join; resolves once the start has completed. */
async function startJoined(win: MainWindow, deviceRowId = ROW_ID, onPulses = vi.fn<(pulses: PulseMap) => void>()) {
  const start = win.presence.startPresence(SESSION, deviceRowId, onPulses);
  const channel = win.realtime.channels.at(-1)!;
  channel.report('SUBSCRIBED');
  await start;
  return { channel, onPulses };
}

const patches = (win: MainWindow) => win.fetch.to('PATCH /rest/v1/devices');
const notifications = (win: MainWindow) => win.bridge.callsOf('show_notification').map((c) => c.body);
const pulsesSent = (channel: FakeChannel) =>
  channel.sent.filter((m) => (m as { event: string }).event === 'pulse').map((m) => (m as { payload: unknown }).payload);

describe('startPresence', () => {
  it('joins the private account channel with self-delivery and beats once before it resolves', async () => {
    const win = await openMainWindow();
    const info = vi.mocked(console.info);
    const start = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const [channel] = win.realtime.channels;
    expect(channel.name).toBe(`account_presence:${USER.id}`);
    expect(channel.params).toEqual({ config: { private: true, broadcast: { self: true } } });
    expect(channel.bindings.map((b) => [b.type, b.filter])).toEqual([
      ['broadcast', { event: 'device_revoked' }],
      ['broadcast', { event: 'pulse' }],
    ]);
    await drain();
    expect(patches(win)).toHaveLength(0);

    channel.report('SUBSCRIBED');
    await start;
    const [patch] = patches(win);
    expect(patch.url.searchParams.get('id')).toBe(`eq.${ROW_ID}`);
    expect(patch.url.searchParams.get('user_id')).toBe(`eq.${USER.id}`);
    const { last_seen: at, ...rest } = JSON.parse(patch.body);
    expect(rest).toEqual({});
    expect(at).toMatch(ISO_UTC_MS);
    expect(channel.sent).toEqual([{ type: 'broadcast', event: 'pulse', payload: { device_id: ROW_ID, at } }]);
    expect(info).toHaveBeenCalledWith('[Heartbeat] account presence subscribe', channel.name, 'status:', 'SUBSCRIBED', '');
    expect(info).toHaveBeenCalledWith('[Heartbeat] account presence channel:', channel.name, 'userId:', USER.id);
  });

  it.each([
    ['CHANNEL_ERROR with the library error', 'CHANNEL_ERROR', new Error('Unauthorized: private channel'), 'Unauthorized: private channel'],
    ['CHANNEL_ERROR alone', 'CHANNEL_ERROR', undefined, 'CHANNEL_ERROR'],
    ['TIMED_OUT', 'TIMED_OUT', undefined, 'TIMED_OUT'],
  ])('fails on %s and records nothing', async (_name, status, err, message) => {
    const win = await openMainWindow();
    const start = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const [channel] = win.realtime.channels;
    channel.report('CLOSED');
    channel.report(status, err);
    channel.report('SUBSCRIBED');
    await expect(start).rejects.toThrow(message);
    win.presence.heartbeatNow();
    win.presence.stopPresence();
    await drain();
    expect(patches(win)).toHaveLength(0);
    // The refused channel is left with the shared client, which the popover drops before its next start.
    expect(channel.removed).toBe(false);
  });

  it('without a shared client fails with desktop_auth_supabase_not_initialized, after stopping what ran', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const { channel } = await startJoined(win);
    channel.broadcast('pulse', { device_id: 'phone-1', at: new Date().toISOString() });
    win.backend.dropSharedClient();
    await expect(win.presence.startPresence(SESSION, ROW_ID, () => undefined)).rejects.toThrow(
      'desktop_auth_supabase_not_initialized',
    );
    await vi.advanceTimersByTimeAsync(10_000);
    expect(patches(win)).toHaveLength(1);
    expect(win.presence.isDeviceOnline('phone-1', Date.now())).toBe(false);
  });

  it('a start overtaken by a stop or a newer start records nothing, and only the newest beats', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const first = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const [firstChannel] = win.realtime.channels;
    win.presence.stopPresence();
    await expect(first).rejects.toMatchObject({ name: 'SupersededStart' });

    const second = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const third = startJoined(win);
    await expect(second).rejects.toMatchObject({ name: 'SupersededStart' });
    const { channel } = await third;
    // A late answer to an overtaken join changes nothing.
    firstChannel.report('SUBSCRIBED');
    win.realtime.channels[1].report('SUBSCRIBED');
    await drain();
    expect(patches(win)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_500);
    expect(patches(win)).toHaveLength(2);
    expect(pulsesSent(channel)).toHaveLength(2);
    firstChannel.broadcast('pulse', { device_id: 'phone-1', at: new Date().toISOString() });
    expect(win.presence.isDeviceOnline('phone-1', Date.now())).toBe(false);
  });
});

describe('beats', () => {
  it('beat every 2,500 ms until presence stops; the stop leaves the channel', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const { channel } = await startJoined(win);
    await vi.advanceTimersByTimeAsync(7_500);
    expect(patches(win)).toHaveLength(4);
    expect(pulsesSent(channel)).toHaveLength(4);
    // Each pulse carries the time written by its own update.
    expect(pulsesSent(channel).map((p) => (p as { at: string }).at)).toEqual(
      patches(win).map((r) => JSON.parse(r.body).last_seen),
    );

    win.presence.stopPresence();
    expect(win.realtime.log.at(-1)).toBe(`remove ${channel.name}`);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(patches(win)).toHaveLength(4);
  });

  it.each([
    ['the backend refuses the update', () => json({ code: 'PGRST303', message: 'JWT expired' }, 401), 'Heartbeat failed: JWT expired'],
    [
      'the network is down',
      () => {
        throw new TypeError('Load failed');
      },
      'Heartbeat failed: TypeError: Failed to fetch (Load failed)',
    ],
  ])('when %s: notified once as the beats start failing, also across a restart of presence, then logged only until a beat succeeds', async (_name, route, message) => {
    const win = await openMainWindow({ 'PATCH /rest/v1/devices': route });
    useFakeClock();
    const { channel } = await startJoined(win);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(patches(win)).toHaveLength(3);
    expect(notifications(win)).toEqual([message]);
    expect(console.warn).toHaveBeenCalledWith('[Notices] still failing:', message);
    expect(channel.sent).toEqual([]);
    // The popover starts presence again (a focus, a retry): still the same failure.
    await startJoined(win);
    expect(patches(win)).toHaveLength(4);
    expect(notifications(win)).toEqual([message]);

    win.fetch.routes['PATCH /rest/v1/devices'] = updated;
    await vi.advanceTimersByTimeAsync(2_500);
    expect(pulsesSent(win.realtime.channels.at(-1)!)).toHaveLength(1);
    win.fetch.routes['PATCH /rest/v1/devices'] = route;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(notifications(win)).toEqual([message, message]);
  });

  it.each(['timed out', 'error'] as const)('a broadcast that reports "%s" is shown; the update stays done', async (report) => {
    const win = await openMainWindow();
    const start = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const [channel] = win.realtime.channels;
    channel.sendReport = report;
    channel.report('SUBSCRIBED');
    await start;
    expect(patches(win)).toHaveLength(1);
    expect(notifications(win)).toEqual([`Presence broadcast failed: ${report}`]);
  });

  it('broadcasts that keep failing are notified once, then again only after one went through', async () => {
    const win = await openMainWindow();
    useFakeClock();
    const start = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    const [channel] = win.realtime.channels;
    channel.sendReport = 'timed out';
    channel.report('SUBSCRIBED');
    await start;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(channel.sent).toHaveLength(3);
    expect(notifications(win)).toEqual(['Presence broadcast failed: timed out']);
    channel.sendReport = 'ok';
    await vi.advanceTimersByTimeAsync(2_500);
    channel.sendReport = 'error';
    await vi.advanceTimersByTimeAsync(5_000);
    expect(notifications(win)).toEqual(['Presence broadcast failed: timed out', 'Presence broadcast failed: error']);
  });

  it('a notification that cannot be shown fails the start after the first beat; only wake beats run then', async () => {
    const win = await openMainWindow({ 'PATCH /rest/v1/devices': () => json({ message: 'JWT expired' }, 401) });
    useFakeClock();
    win.bridge.handle('show_notification', () => {
      throw 'notification service unavailable';
    });
    const start = win.presence.startPresence(SESSION, ROW_ID, () => undefined);
    win.realtime.channels[0].report('SUBSCRIBED');
    await expect(start).rejects.toBe('notification service unavailable');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(patches(win)).toHaveLength(1);
    win.presence.heartbeatNow();
    await until(() => patches(win).length === 2);
  });

  it('heartbeatNow: at most one beat per 900 ms, none after a stop, and the next start is not throttled', async () => {
    const win = await openMainWindow();
    useFakeClock();
    win.presence.heartbeatNow();
    await startJoined(win);
    const beats = () => patches(win).length;
    win.presence.heartbeatNow();
    await until(() => beats() === 2);
    vi.advanceTimersByTime(899);
    win.presence.heartbeatNow();
    await drain();
    expect(beats()).toBe(2);
    vi.advanceTimersByTime(1);
    win.presence.heartbeatNow();
    await until(() => beats() === 3);

    win.presence.stopPresence();
    win.presence.heartbeatNow();
    await startJoined(win);
    win.presence.heartbeatNow();
    await until(() => beats() === 5);
  });

  it('the page waking up beats: visible again, back online, shown again; nothing after a stop', async () => {
    const win = await openMainWindow();
    useFakeClock();
    await startJoined(win);
    const beats = () => patches(win).length;
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    await drain();
    expect(beats()).toBe(1);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await until(() => beats() === 2);
    vi.advanceTimersByTime(900);
    window.dispatchEvent(new Event('online'));
    await until(() => beats() === 3);
    vi.advanceTimersByTime(900);
    window.dispatchEvent(new Event('pageshow'));
    await until(() => beats() === 4);

    win.presence.stopPresence();
    vi.advanceTimersByTime(900);
    window.dispatchEvent(new Event('online'));
    document.dispatchEvent(new Event('visibilitychange'));
    await drain();
    expect(beats()).toBe(4);
  });
});

describe('pulses', () => {
  it.each([
    ['no payload', undefined, 'invalid payload'],
    ['an empty device id', { device_id: '', at: '2026-01-01T00:00:00.000Z' }, 'invalid payload'],
    ['a device id that is not text', { device_id: 7, at: '2026-01-01T00:00:00.000Z' }, 'invalid payload'],
    ['no time', { device_id: 'phone-1' }, 'invalid payload'],
    ['a time that is not a date', { device_id: 'phone-1', at: 'yesterday-ish' }, 'invalid at'],
  ])('one with %s is ignored', async (_name, payload, reason) => {
    const win = await openMainWindow();
    const { channel, onPulses } = await startJoined(win);
    onPulses.mockClear();
    const warn = vi.mocked(console.warn);
    warn.mockClear();
    channel.broadcast('pulse', payload);
    expect(onPulses).not.toHaveBeenCalled();
    expect(warn.mock.calls[0][0]).toBe(`[Heartbeat] peer pulse ignored (${reason})`);
  });

  it("every valid pulse, this desktop's own included, hands a copy of the whole map; only peers are logged", async () => {
    const win = await openMainWindow();
    const info = vi.mocked(console.info);
    const { channel, onPulses } = await startJoined(win);
    const ownAt = (pulsesSent(channel)[0] as { at: string }).at;
    channel.broadcast('pulse', pulsesSent(channel)[0]);
    channel.broadcast('pulse', { device_id: 'phone-1', at: '2026-03-01T10:00:00.000Z' });
    expect(onPulses).toHaveBeenCalledTimes(2);
    const last = onPulses.mock.calls[1][0];
    expect([...last]).toEqual([
      [ROW_ID, Date.parse(ownAt)],
      ['phone-1', Date.parse('2026-03-01T10:00:00.000Z')],
    ]);
    expect(onPulses.mock.calls[0][0]).not.toBe(last);
    const peerLogs = info.mock.calls.filter((c) => c[0] === '[Heartbeat] peer pulse');
    expect(peerLogs).toEqual([['[Heartbeat] peer pulse', 'phone-1']]);
  });

  it('online for 5,000 ms after the pulse time, by trimmed case-blind id; a stop empties the map but not the copies', async () => {
    const win = await openMainWindow();
    const { channel, onPulses } = await startJoined(win);
    const at = Date.parse('2026-03-01T10:00:00.000Z');
    channel.broadcast('pulse', { device_id: ' Phone-1 ', at: '2026-03-01T10:00:00.000Z' });
    const online = (id: string, now: number) => win.presence.isDeviceOnline(id, now);
    expect(online('phone-1', at + 4_999)).toBe(true);
    expect(online('PHONE-1', at + 4_999)).toBe(true);
    expect(online('phone-1', at + 5_000)).toBe(false);
    // A time ahead of this clock counts until 5 s after it.
    expect(online('phone-1', at - 60_000)).toBe(true);
    expect(online('phone-2', at)).toBe(false);

    const copy = onPulses.mock.calls.at(-1)![0];
    win.presence.stopPresence();
    expect(online('phone-1', at)).toBe(false);
    expect(copy.get(' Phone-1 ')).toBe(at);
  });
});

describe('device_revoked', () => {
  async function revokedWindow(active = ROW_ID) {
    const win = await openMainWindow();
    const { channel } = await startJoined(win, active);
    const inboxStart = win.inbox.startTransferInbox(SESSION, active);
    win.realtime.channels.at(-1)!.report('SUBSCRIBED');
    await inboxStart;
    return { win, channel };
  }

  it.each([
    ['this device in capitals with spaces', ROW_ID, ` ${ROW_ID.toUpperCase()} `],
    ['the stored row id when the active one differs', 'dev-active', ROW_ID],
  ])('naming %s signs out', async (_name, active, named) => {
    const { win, channel } = await revokedWindow(active);
    const [presenceName, inboxName] = win.realtime.channels.map((c) => c.name);
    channel.broadcast('device_revoked', { device_id: named });
    // The handling runs after the channel's callback has returned.
    expect(win.backend.getSharedClient()).not.toBeNull();
    await until(() => win.bridge.callsOf('plugin:event|emit').length > 0);

    expect(win.realtime.log.slice(-2)).toEqual([`remove ${inboxName}`, `remove ${presenceName}`]);
    expect(win.backend.getSharedClient()).toBeNull();
    expect(win.file.saved).not.toHaveProperty('desktop_session');
    expect(win.file.saved).not.toHaveProperty('desktop_device_row_id');
    expect(notifications(win)).toEqual(['This device was removed from your account.']);
    expect(win.bridge.callsOf('plugin:event|emit')).toEqual([
      { event: 'zorvu-auth-changed', payload: { toast: 'This device was removed from your account.' } },
    ]);
    const order = win.bridge.calls.map((c) => c.cmd).filter((c) => c === 'show_notification' || c === 'plugin:event|emit');
    expect(order).toEqual(['show_notification', 'plugin:event|emit']);
  });

  it.each([
    ['another device', { device_id: 'phone-1' }, '[Session] device_revoked ignored (other device)'],
    ['an empty id', { device_id: '  ' }, '[Session] device_revoked ignored (empty device_id)'],
    ['no payload', undefined, '[Session] device_revoked ignored (empty device_id)'],
  ])('naming %s is ignored', async (_name, payload, log) => {
    const { win, channel } = await revokedWindow();
    const warn = vi.mocked(console.warn);
    const info = vi.mocked(console.info);
    channel.broadcast('device_revoked', payload);
    await until(() => [...warn.mock.calls, ...info.mock.calls].some((c) => c[0] === log));
    await drain();
    expect(win.backend.getSharedClient()).not.toBeNull();
    expect(win.file.saved).toHaveProperty('desktop_session');
    expect(notifications(win)).toEqual([]);
  });

  it('a failing step ends the handling; the steps before it stay done', async () => {
    const { win, channel } = await revokedWindow();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    win.file.failures.save = 'store file is read-only';
    channel.broadcast('device_revoked', { device_id: ROW_ID });
    await until(() => error.mock.calls.length > 0);
    expect(error).toHaveBeenCalledWith('[Session] device revocation handling failed:', 'store file is read-only');
    expect(win.backend.getSharedClient()).toBeNull();
    expect(notifications(win)).toEqual([]);
    expect(win.bridge.callsOf('plugin:event|emit')).toEqual([]);
  });
});
