// The wake-ups of a pairing flow: the realtime pairing channel (a fake of
// the client library's channels) and the status polls (fake timers).

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { assertPairingChannelId, startPairingWakeup, type PairingWakeupOptions } from '../../src/pairing/pairing-wakeup';
import type { PairingMode } from '../../src/pairing/pairing-channel';
import { fakeRealtime } from './fake-realtime';

vi.mock('@supabase/supabase-js', async (importOriginal) => (await import('./fake-realtime')).mockRealtime(importOriginal));

const CHANNEL = '0b6f3c1e-8a42-4d7e-9c1f-2a3b4c5d6e7f';
const hub = fakeRealtime();

function options(mode: PairingMode = 'add_device', overrides: Partial<PairingWakeupOptions> = {}) {
  const calls = { polls: 0, warnings: [] as string[] };
  const opts: PairingWakeupOptions = {
    channelId: CHANNEL,
    mode,
    pollIntervalMs: mode === 'add_device' ? 3000 : 30000,
    onPoll: () => (calls.polls += 1),
    onRealtimeWarning: (text) => calls.warnings.push(text),
    ...overrides,
  };
  return { opts, calls };
}

beforeEach(() => {
  hub.reset();
  vi.useFakeTimers();
});

describe('assertPairingChannelId', () => {
  it.each([
    [CHANNEL, true],
    [CHANNEL.toUpperCase(), true],
    ['0b6f3c1e-8a42-1d7e-8c1f-2a3b4c5d6e7f', true],
    ['0b6f3c1e-8a42-5d7e-bc1f-2a3b4c5d6e7f', true],
    ['0b6f3c1e-8a42-0d7e-9c1f-2a3b4c5d6e7f', false],
    ['0b6f3c1e-8a42-6d7e-9c1f-2a3b4c5d6e7f', false],
    ['0b6f3c1e-8a42-4d7e-cc1f-2a3b4c5d6e7f', false],
    [`${CHANNEL}0`, false],
    [` ${CHANNEL}`, false],
    ['0b6f3c1e8a424d7e9c1f2a3b4c5d6e7f', false],
    ['channel-1', false],
    ['', false],
  ])('%j passes: %s', (id, passes) => {
    if (passes) expect(() => assertPairingChannelId(id)).not.toThrow();
    else expect(() => assertPairingChannelId(id)).toThrow(new Error('Invalid pairing channel id'));
  });
});

describe('startPairingWakeup', () => {
  it('joins the public channel, then polls at once and every period; teardown stops all of it once', async () => {
    const { opts, calls } = options('add_device');
    const wakeup = await startPairingWakeup(opts);

    expect(hub.channels).toHaveLength(1);
    expect(hub.channel.topic).toBe(`pair:${CHANNEL}`);
    expect(hub.channel.params).toEqual({ config: { broadcast: { self: true }, private: false } });
    expect(hub.channel.broadcastListeners.map((l) => l.event)).toEqual(['pairing']);
    expect(calls.polls).toBe(1);
    vi.advanceTimersByTime(2999);
    expect(calls.polls).toBe(1);
    vi.advanceTimersByTime(1);
    expect(calls.polls).toBe(2);
    vi.advanceTimersByTime(6000);
    expect(calls.polls).toBe(4);

    wakeup.teardown();
    await vi.runAllTimersAsync();
    expect(calls.polls).toBe(4);
    expect(hub.channel.removed).toBe(true);
    expect(hub.clients[0].released).toBe(1);
    hub.channel.removed = false;
    hub.channel.broadcast('pairing', { e: 'paired' });
    expect(calls.polls).toBe(4);

    wakeup.teardown();
    await vi.runAllTimersAsync();
    expect(hub.clients[0].released).toBe(1);
    expect(calls.warnings).toEqual([]);
  });

  it('waits for the join before the first poll; a time-out warns, and the channel joined later checks at once', async () => {
    hub.join = null;
    const joined: number[] = [];
    const { opts, calls } = options('desktop_auth', { onRealtimeJoined: () => joined.push(calls.polls) });
    const pending = startPairingWakeup(opts);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.polls).toBe(0);

    hub.channel.status('TIMED_OUT');
    const wakeup = await pending;
    expect(calls.warnings).toEqual(['Realtime unavailable (TIMED_OUT). Using slow status checks.']);
    expect(calls.polls).toBe(1);
    // The library goes on joining: the channel and its client are kept.
    expect(hub.channel.removed).toBe(false);
    expect(hub.clients[0].released).toBe(0);

    hub.channel.status('SUBSCRIBED');
    expect(joined).toEqual([1]);
    expect(calls.polls).toBe(2);
    hub.channel.broadcast('pairing', { e: 'ready' });
    expect(calls.polls).toBe(3);
    vi.advanceTimersByTime(30_000);
    expect(calls.polls).toBe(4);

    wakeup.teardown();
    await vi.runAllTimersAsync();
    expect(hub.clients[0].released).toBe(1);
    hub.channel.status('SUBSCRIBED');
    expect(calls.polls).toBe(4);
  });

  it.each([
    ['before the first join (a hidden page shown while it connects)', 'first'],
    ['after the join (the server went away)', 'later'],
  ] as const)('a lost connection %s keeps the channel; its next join checks the status at once', async (_name, when) => {
    if (when === 'first') hub.join = null;
    const { opts, calls } = options('desktop_auth');
    const pending = startPairingWakeup(opts);
    await vi.advanceTimersByTimeAsync(0);
    hub.connected = false;
    hub.channel.status('CHANNEL_ERROR', new Error('socket closed: 1006'));
    const wakeup = await pending;
    expect(calls.warnings).toEqual(when === 'first' ? ['Realtime unavailable (socket closed: 1006). Using slow status checks.'] : []);
    expect(calls.polls).toBe(1);
    expect(hub.channel.removed).toBe(false);
    expect(hub.clients[0].released).toBe(0);

    hub.connected = true;
    hub.channel.status('SUBSCRIBED');
    expect(calls.polls).toBe(2);
    hub.channel.broadcast('pairing', { e: 'ready' });
    expect(calls.polls).toBe(3);
    wakeup.teardown();
  });

  it.each([
    ['a join error with the library error', { status: 'CHANNEL_ERROR' as const, error: new Error('unauthorized topic') }, 'unauthorized topic'],
    ['a join error without one', { status: 'CHANNEL_ERROR' as const }, 'CHANNEL_ERROR'],
    ['a join error with a text', { status: 'CHANNEL_ERROR' as const, error: 'socket closed' }, 'socket closed'],
  ])('%s warns with %j and keeps polling', async (_name, join, text) => {
    hub.join = join;
    const { opts, calls } = options('add_device');
    const wakeup = await startPairingWakeup(opts);
    expect(calls.warnings).toEqual([`Realtime unavailable (${text}). Using slow status checks.`]);
    expect(hub.channel.removed).toBe(true);
    // The client has no channel left to serve: it is released at once, and only once.
    expect(hub.clients[0].released).toBe(1);
    expect(calls.polls).toBe(1);
    vi.advanceTimersByTime(3000);
    expect(calls.polls).toBe(2);
    wakeup.teardown();
    await vi.runAllTimersAsync();
    expect(hub.clients[0].released).toBe(1);
  });

  it('an id that breaks the channel-id rule joins nothing, warns and polls', async () => {
    const { opts, calls } = options('add_device', { channelId: 'not-a-uuid' });
    const wakeup = await startPairingWakeup(opts);
    expect(hub.channels).toEqual([]);
    expect(calls.warnings).toEqual(['Realtime unavailable (Invalid pairing channel id). Using slow status checks.']);
    expect(calls.polls).toBe(1);
    wakeup.teardown();
  });

  it('a blank backend setting warns with its name and polls', async () => {
    vi.stubEnv('VITE_SUPABASE_URL', ' ');
    const { opts, calls } = options('desktop_auth');
    const wakeup = await startPairingWakeup(opts);
    expect(hub.clients).toEqual([]);
    expect(calls.warnings).toEqual(['Realtime unavailable (VITE_SUPABASE_URL is not set). Using slow status checks.']);
    expect(calls.polls).toBe(1);
    wakeup.teardown();
  });

  it('a failure the server answers after the join removes the channel without a warning; the polls go on', async () => {
    const { opts, calls } = options('add_device');
    const wakeup = await startPairingWakeup(opts);
    hub.channel.status('CHANNEL_ERROR', new Error('unauthorized topic'));
    hub.channel.broadcast('pairing', { e: 'paired' });
    vi.advanceTimersByTime(3000);
    expect(hub.channel.removed).toBe(true);
    expect(calls).toEqual({ polls: 2, warnings: [] });
    wakeup.teardown();
  });

  // A broadcast is only a wake-up: what completes a flow is the status answer it leads to.
  it.each<[PairingMode, string, unknown, number]>([
    ['add_device', 'pairing', { e: 'paired' }, 1],
    ['add_device', 'pairing', { e: 'paired', status: 'paired' }, 1],
    ['add_device', 'pairing', { e: 'ready' }, 0],
    ['desktop_auth', 'pairing', { e: 'ready', code: 'ignored' }, 1],
    ['desktop_auth', 'pairing', { e: 'paired' }, 0],
    ['add_device', 'pairing', null, 0],
    ['add_device', 'pairing', ['paired'], 0],
    ['add_device', 'pairing', 'paired', 0],
    ['desktop_auth', 'pairing', {}, 0],
    ['desktop_auth', 'pairing', undefined, 0],
    ['add_device', 'other', { e: 'paired' }, 0],
  ])('%s: broadcast %s %j starts %i status checks', async (mode, event, payload, polls) => {
    const { opts, calls } = options(mode);
    const wakeup = await startPairingWakeup(opts);
    calls.polls = 0;
    hub.channel.broadcast(event, payload);
    expect(calls.polls).toBe(polls);
    wakeup.teardown();
  });
});
