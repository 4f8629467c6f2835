// Account presence: which devices of the account are running. Every
// signed-in desktop beats every 2.5 s: it writes the time into its own row
// of `devices` (`last_seen`) and broadcasts "pulse" with its device row id
// and that time on the account's private channel. A device counts as online
// for 5 s after the time of its last pulse. The same channel carries
// "device_revoked": a desktop that finds itself named signs out at once.
//
// Presence runs in the `main` window only; in any other window this
// module's pulse map stays empty. The popover forwards its own map to the
// send window, which tests it with `isOnlineIn`.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { clearSession, loadDeviceRowId, type Session } from '../session/auth-store';
import { dropSharedClient, getSharedClient, requireSharedClient } from '../session/backend-client';
import { errorText } from '../shell/core';
import { showNotification } from '../shell/notification';
import { DISPLAY_NAME } from '../report-error';
import { emitAuthChanged } from '../window-events';
import { notifyFailure, operationSucceeded } from './failure-notices';
import { stopTransferInbox } from './inbox';
import { channelFailure, isLostStatus, StartSequence, waitForSubscribed } from './realtime-start';

export const PULSE_EVENT = 'pulse';
export const DEVICE_REVOKED_EVENT = 'device_revoked';
/** A device is online while now minus the time of its last pulse is below this. */
export const ONLINE_WINDOW_MS = 5_000;
export const HEARTBEAT_PERIOD_MS = 2_500;
/** The smallest gap between two beats started by `heartbeatNow`. */
export const WAKE_BEAT_THROTTLE_MS = 900;
export const DEVICE_REMOVED_TEXT = 'This device was removed from your account.';

/** Device row id → time of its last pulse (ms since the epoch, the sender's clock). */
export type PulseMap = ReadonlyMap<string, number>;

/** What one beat works with. */
export interface HeartbeatContext {
  client: SupabaseClient;
  channel: RealtimeChannel;
  /** This desktop's device row id exactly as given to `startPresence`. */
  deviceRowId: string;
  userId: string;
}

export function presenceChannelName(userId: string): string {
  return `account_presence:${userId}`;
}

export function normalizeDeviceId(id: string): string {
  return id.trim().toLowerCase();
}

let presenceChannel: RealtimeChannel | null = null;
let currentContext: HeartbeatContext | null = null;
let heartbeatTimer: ReturnType<typeof setInterval> | null = null;
let removeWakeListenersFn: (() => void) | null = null;
let lastWakeBeatAt = 0;
// Keys as received: neither trimmed nor lower-cased.
let pulseMap = new Map<string, number>();
const starts = new StartSequence();

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function statusDetail(err: unknown): unknown {
  if (err instanceof Error) return err.message;
  return err ?? '';
}

function logBeatFailure(err: unknown): void {
  console.warn('[Heartbeat] beat failed:', errorText(err));
}

/**
 * Joins the account's presence channel on the window's shared client,
 * runs the first beat, then beats every 2.5 s and on every wake of the
 * page. `onPulses` gets a copy of the whole pulse map after each accepted
 * pulse, this desktop's own included. Fails with
 * "desktop_auth_supabase_not_initialized" without a shared client, with
 * the library's error (or the status name) when the join is refused or
 * times out, with the error of a notification that could not be shown in
 * the first beat, and with SupersededStart when a stop or a newer start
 * came while it waited. Once joined, a status that ends the channel
 * (CLOSED, CHANNEL_ERROR, TIMED_OUT) is reported to `onLost` as its
 * `channelFailure`.
 */
export async function startPresence(
  session: Session,
  deviceRowId: string,
  onPulses: (pulses: PulseMap) => void,
  events: { onLost?: (failure: Error) => void } = {},
): Promise<void> {
  stopPresence();
  const ticket = starts.begin();
  const client = requireSharedClient();
  const userId = session.user.id;
  const name = presenceChannelName(userId);
  const channel = client.channel(name, { config: { private: true, broadcast: { self: true } } });
  channel.on('broadcast', { event: DEVICE_REVOKED_EVENT }, (message) => {
    if (presenceChannel !== channel) return;
    queueMicrotask(() => {
      handleRevocation(message, deviceRowId).catch((err) =>
        console.error('[Session] device revocation handling failed:', errorText(err)),
      );
    });
  });
  channel.on('broadcast', { event: PULSE_EVENT }, (message) => {
    if (presenceChannel === channel) handlePulse(message.payload, deviceRowId, onPulses);
  });
  await starts.guard(
    ticket,
    waitForSubscribed(channel, {
      onStatus: (status, err) => {
        console.info('[Heartbeat] account presence subscribe', name, 'status:', status, statusDetail(err));
        if (presenceChannel === channel && isLostStatus(status)) events.onLost?.(channelFailure(status, err));
      },
    }),
  );
  console.info('[Heartbeat] account presence channel:', name, 'userId:', userId);
  const context: HeartbeatContext = { client, channel, deviceRowId, userId };
  presenceChannel = channel;
  currentContext = context;
  await starts.guard(ticket, sendHeartbeat(context));
  heartbeatTimer = setInterval(() => {
    const now = currentContext;
    if (now) sendHeartbeat(now).catch(logBeatFailure);
  }, HEARTBEAT_PERIOD_MS);
  installWakeListeners();
}

/** Ends presence: no channel, beat, wake listener or pulse is left. Harmless when nothing runs. */
export function stopPresence(): void {
  starts.supersede();
  removeWakeListeners();
  currentContext = null;
  lastWakeBeatAt = 0;
  if (heartbeatTimer !== null) {
    clearInterval(heartbeatTimer);
    heartbeatTimer = null;
  }
  const channel = presenceChannel;
  presenceChannel = null;
  const client = getSharedClient();
  if (channel && client) {
    client.removeChannel(channel).catch((err) => console.warn('[Heartbeat] leaving the channel failed:', errorText(err)));
  }
  pulseMap = new Map();
}

/** A beat now, for a wake of the page or a focus of the popover; at most one per 900 ms. */
export function heartbeatNow(): void {
  const context = currentContext;
  if (!context) return;
  const now = Date.now();
  if (now - lastWakeBeatAt < WAKE_BEAT_THROTTLE_MS) return;
  lastWakeBeatAt = now;
  sendHeartbeat(context).catch(logBeatFailure);
}

/**
 * True when a pulse of the device (its id compared trimmed and in any
 * letter case) is less than 5 s old at `now`. Only this window's pulses count.
 */
export function isDeviceOnline(deviceId: string, now: number): boolean {
  return isOnlineIn(pulseMap, deviceId, now);
}

/** The same test against a pulse map of another source (the popover's, forwarded to another window). */
export function isOnlineIn(pulses: PulseMap, deviceId: string, now: number): boolean {
  const wanted = normalizeDeviceId(deviceId);
  for (const [key, at] of pulses) {
    if (normalizeDeviceId(key) === wanted && now - at < ONLINE_WINDOW_MS) return true;
  }
  return false;
}

/**
 * One beat: `last_seen` of this desktop's row, then the pulse with the same
 * time. A failed update sends no pulse. A failure is shown as a
 * notification when the update (or the broadcast) starts failing, and only
 * logged while it keeps failing; a notification that cannot be shown fails
 * the beat.
 */
export async function sendHeartbeat(context: HeartbeatContext): Promise<void> {
  const at = new Date().toISOString();
  const { error } = await context.client
    .from('devices')
    .update({ last_seen: at })
    .eq('id', context.deviceRowId)
    .eq('user_id', context.userId);
  if (error) {
    console.warn('[Heartbeat] last_seen update failed:', error.message);
    await notifyFailure('heartbeat-update', `Heartbeat failed: ${error.message}`);
    return;
  }
  operationSucceeded('heartbeat-update');
  const report = await context.channel.send({
    type: 'broadcast',
    event: PULSE_EVENT,
    payload: { device_id: context.deviceRowId, at },
  });
  if (report === 'ok') {
    operationSucceeded('presence-broadcast');
    console.info('[Heartbeat] pulse sent', context.deviceRowId, at);
    return;
  }
  console.warn('[Heartbeat] pulse send:', report);
  await notifyFailure('presence-broadcast', `Presence broadcast failed: ${report}`);
}

function handlePulse(payload: unknown, ownDeviceRowId: string, onPulses: (pulses: PulseMap) => void): void {
  if (!isRecord(payload) || typeof payload.device_id !== 'string' || payload.device_id === '' || typeof payload.at !== 'string') {
    console.warn('[Heartbeat] peer pulse ignored (invalid payload)', payload);
    return;
  }
  const at = Date.parse(payload.at);
  if (Number.isNaN(at)) {
    console.warn('[Heartbeat] peer pulse ignored (invalid at)', payload.at);
    return;
  }
  if (payload.device_id !== ownDeviceRowId) console.info('[Heartbeat] peer pulse', payload.device_id);
  pulseMap.set(payload.device_id, at);
  onPulses(new Map(pulseMap));
}

/**
 * A "device_revoked" broadcast: when it names this desktop (the id given
 * to `startPresence` or the stored one), signs out locally and says so.
 * A failing step ends the handling; the steps before it stay done.
 */
async function handleRevocation(message: unknown, activeDeviceRowId: string): Promise<void> {
  const payload = isRecord(message) && isRecord(message.payload) ? message.payload : null;
  const revoked = typeof payload?.device_id === 'string' ? payload.device_id.trim() : '';
  if (revoked === '') {
    console.warn('[Session] device_revoked ignored (empty device_id)', message);
    return;
  }
  const stored = ((await loadDeviceRowId()) ?? '').trim();
  const active = activeDeviceRowId.trim();
  const target = normalizeDeviceId(revoked);
  const namesThisDevice = target === normalizeDeviceId(active) || (stored !== '' && target === normalizeDeviceId(stored));
  if (!namesThisDevice) {
    console.info('[Session] device_revoked ignored (other device)', { revoked, active, stored });
    return;
  }
  console.info('[Session] device revoked remotely; signing out');
  stopTransferInbox();
  stopPresence();
  dropSharedClient();
  await clearSession();
  await showNotification(DISPLAY_NAME, DEVICE_REMOVED_TEXT);
  await emitAuthChanged({ toast: DEVICE_REMOVED_TEXT });
}

function installWakeListeners(): void {
  removeWakeListeners();
  const onVisibility = () => {
    if (document.visibilityState === 'visible') heartbeatNow();
  };
  const onWake = () => heartbeatNow();
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('online', onWake);
  window.addEventListener('pageshow', onWake);
  removeWakeListenersFn = () => {
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('online', onWake);
    window.removeEventListener('pageshow', onWake);
  };
}

function removeWakeListeners(): void {
  removeWakeListenersFn?.();
  removeWakeListenersFn = null;
}
