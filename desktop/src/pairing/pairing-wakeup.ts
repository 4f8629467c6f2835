// What wakes a pairing flow up: the "pairing" broadcast on the public
// realtime channel `pair:<channel id>` (the quick signal; the desktop only
// listens) and status polls at a fixed period (the sure one). The channel id
// is the content of the QR code, so anyone who read it can broadcast there:
// a broadcast only starts a status check at once, and only the service's
// answer to it (authorised by the poll secret) completes a flow. Each flow
// has a backend client of its own, anonymous, that lives until the flow's
// teardown.
//
// A lost connection is not the end of the quick path. The client library
// makes a new connection and joins the channel again by itself: it does so
// whenever a connection drops, and also when a page that was hidden while
// its connection was being made is shown (it drops that connection and
// makes a new one), which is how the pairing window starts, hidden, at
// program start. So the channel is kept through such failures, and every
// join after the first starts a status check at once, since a broadcast
// may have passed while the channel was not joined. Only a join that the
// server refuses ends the channel.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { createThrowawayClient, releaseClient } from '../session/backend-client';
import { isJsonObject } from '../session/network';
import { errorText } from '../shell/core';
import type { PairingMode } from './pairing-channel';

export const PAIRING_BROADCAST_EVENT = 'pairing';
export const INVALID_CHANNEL_ID = 'Invalid pairing channel id';

const CHANNEL_ID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export interface PairingSubscription {
  /** Leaves the channel; resolves once the client has let it go. */
  unsubscribe(): Promise<void>;
}

export interface PairingWakeup {
  /** Stops the polls and leaves the channel; a second call does nothing. */
  teardown(): void;
}

export interface PairingWakeupOptions {
  channelId: string;
  mode: PairingMode;
  pollIntervalMs: number;
  /**
   * A status check; called at once, every period, on the broadcast of the
   * mode ("paired" in add_device, "ready" in desktop_auth) and when the
   * channel is joined again. Not awaited.
   */
  onPoll: () => unknown;
  /** The realtime path could not be joined; the polls carry on alone. */
  onRealtimeWarning: (text: string) => void;
  /** The channel was joined after all (after a warning, or after it was lost): the warning no longer holds. */
  onRealtimeJoined?: () => void;
}

/**
 * A first join that failed for a passing reason (the connection was lost,
 * or the join timed out): the channel is kept, and the client library goes
 * on making a connection and joining.
 */
export class JoinStillTrying extends Error {
  constructor(failure: unknown) {
    super(errorText(failure));
    this.name = 'JoinStillTrying';
  }
}

/**
 * The flow's own client of the hosted backend: no session, no refresh, no
 * persistence, so it joins as the anonymous role with the publishable key.
 * Throws the missing setting's message.
 */
export function createPairingRealtimeClient(): SupabaseClient {
  return createThrowawayClient();
}

/** Only a UUID (version 1 to 5, variant 8, 9, a or b, any letter case) names a pairing channel. */
export function assertPairingChannelId(channelId: string): void {
  if (!CHANNEL_ID_PATTERN.test(channelId)) throw new Error(INVALID_CHANNEL_ID);
}

export function realtimeWarningText(failure: unknown): string {
  return `Realtime unavailable (${errorText(failure)}). Using slow status checks.`;
}

/**
 * Joins `pair:<channel id>` and hands every "pairing" broadcast whose
 * payload is an object (not an array) to `onPayload`. Resolves once joined.
 * A join that the server refuses removes the channel and rejects, at once
 * or later. A failure while the connection is down, and the join's time-out
 * (the library's), keep the channel: a first join that fails so rejects with
 * JoinStillTrying, and each later join calls `onRejoined`.
 */
export function subscribePairingChannel(
  client: SupabaseClient,
  channelId: string,
  onPayload: (payload: Record<string, unknown>) => void,
  onRejoined: () => void = () => undefined,
): Promise<PairingSubscription> {
  try {
    assertPairingChannelId(channelId);
  } catch (err) {
    return Promise.reject(err);
  }
  const channel: RealtimeChannel = client.channel(`pair:${channelId}`, {
    config: { broadcast: { self: true }, private: false },
  });
  channel.on('broadcast', { event: PAIRING_BROADCAST_EVENT }, (message: { payload?: unknown }) => {
    if (isJsonObject(message.payload)) onPayload(message.payload);
  });

  let removal: Promise<void> | null = null;
  const remove = (): Promise<void> => {
    removal ??= client.removeChannel(channel).then(
      () => undefined,
      (err) => console.warn('[pairing] leaving the channel failed:', errorText(err)),
    );
    return removal;
  };

  return new Promise<PairingSubscription>((resolve, reject) => {
    let settled = false;
    channel.subscribe((status: string, err?: unknown) => {
      if (status === 'SUBSCRIBED') {
        if (settled) return onRejoined();
        settled = true;
        resolve({ unsubscribe: remove });
        return;
      }
      if (status !== 'CHANNEL_ERROR' && status !== 'TIMED_OUT') return;
      const failure = err ?? new Error(status);
      // Over a connection that is up, a failure is the server's answer to the join.
      const refused = status === 'CHANNEL_ERROR' && client.realtime.isConnected();
      if (refused) void remove();
      if (settled) return;
      settled = true;
      reject(refused ? failure : new JoinStillTrying(failure));
    });
  });
}

/** The broadcast that wakes a flow of each mode. */
const WAKEUP_EVENT: Record<PairingMode, string> = { add_device: 'paired', desktop_auth: 'ready' };

/**
 * Starts the flow's wake-ups: joins the pairing channel (a failure only
 * warns), then checks the status once at once and every `pollIntervalMs`.
 * The first check thus waits until the first join has settled. A broadcast
 * of the mode's event ("paired" in add_device, "ready" in desktop_auth)
 * starts a check at once; it completes nothing by itself. So does every
 * later join of the channel, which also tells `onRealtimeJoined`.
 */
export async function startPairingWakeup(options: PairingWakeupOptions): Promise<PairingWakeup> {
  const { channelId, mode, pollIntervalMs, onPoll, onRealtimeWarning, onRealtimeJoined } = options;
  let stopped = false;
  const onBroadcast = (payload: Record<string, unknown>) => {
    if (stopped) return;
    if (payload.e === WAKEUP_EVENT[mode]) void onPoll();
  };
  const onRejoined = () => {
    if (stopped) return;
    onRealtimeJoined?.();
    void onPoll();
  };

  let client: SupabaseClient | null = null;
  let subscription: PairingSubscription | null = null;
  try {
    client = createPairingRealtimeClient();
    subscription = await subscribePairingChannel(client, channelId, onBroadcast, onRejoined);
  } catch (err) {
    // Without the channel the client has nothing to do: end it, so that it stops reconnecting.
    if (client && !(err instanceof JoinStillTrying)) {
      releaseClient(client);
      client = null;
    }
    onRealtimeWarning(realtimeWarningText(err));
  }

  void onPoll();
  let timer: ReturnType<typeof setInterval> | null = setInterval(() => void onPoll(), pollIntervalMs);

  return {
    teardown() {
      if (stopped) return;
      stopped = true;
      if (timer !== null) clearInterval(timer);
      timer = null;
      const ended = client;
      const left = subscription ? subscription.unsubscribe() : Promise.resolve();
      client = null;
      subscription = null;
      // The client belongs to this flow alone: end its connection (and a channel still joining) once the channel is left.
      if (ended) void left.finally(() => releaseClient(ended));
    },
  };
}
