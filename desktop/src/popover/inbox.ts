// The incoming-transfer inbox of the `main` window: a row-change
// subscription on the `transfers` rows addressed to this desktop. For each
// inserted row it brings the `receive` window up and hands it the row's id
// with "transfer-incoming"; the receive window reads and decrypts the
// transfer itself. No content passes through here. Once the window is up,
// and while Show Notifications is on, a desktop notification tells of the
// arrival with the receive window's own header: "From <sending device>".
//
// What the subscription cannot see (the transfers created while it was
// being made again, or down, or while the program was not running) a
// catch-up reads: after every "SUBSCRIBED", the newest 20 transfers
// addressed to this desktop from its mark on (`inbox-mark.ts`) go the same
// way as a live insert, oldest first, each id once. They go one at a time:
// each once the receive window has said that the flow before it has ended
// (or 2 minutes have passed without a word), so that a burst of files sent
// while the program was not running is not downloaded and decrypted all at
// once. A live insert goes to the window at once. A flow that failed for a
// reason that passes leaves its transfer to the next catch-up. A
// subscription that is lost, or a catch-up that fails, is reported to the
// caller, which starts the inbox again.

import type { RealtimeChannel, RealtimePostgresInsertPayload, SupabaseClient } from '@supabase/supabase-js';
import type { Session } from '../session/auth-store';
import { DISPLAY_NAME } from '../report-error';
import { getSharedClient, requireSharedClient } from '../session/backend-client';
import { defaultLocalSettings, readLocalSettings } from '../settings/local-settings';
import { errorText } from '../shell/core';
import { emitTo } from '../shell/event';
import { showNotification } from '../shell/notification';
import { fetchSenderDeviceName } from '../transfer/sender-name';
import { answerFailure } from '../session/passing-failure';
import { createWindow, getWindowByLabel, type WindowHandle, type WindowOptions } from '../shell/window';
import { onTransferFlowEnded, TRANSFER_INCOMING_EVENT, waitForWindowCreated, type TransferIncomingPayload } from '../window-events';
import { tableFrame } from '../window-table';
import { inboxMarkOf, type InboxMark, type InboxRow } from './inbox-mark';
import { channelFailure, isLostStatus, StartSequence, waitForSubscribed } from './realtime-start';

export const RECEIVE_WINDOW = 'receive';
export const INBOX_SUBSCRIBE_TIMEOUT_MS = 15_000;
export const INBOX_SUBSCRIBE_TIMEOUT = 'transfers_realtime_subscribe_timeout';
export const DEVICE_ROW_ID_REQUIRED = 'device_row_id_required';
/** How long a `receive` window created here gets to register its listener before the event goes out. */
export const NEW_RECEIVE_WINDOW_DELAY_MS = 500;
/** The most transfers one catch-up hands over, the newest; the history lists the others. */
export const CATCH_UP_LIMIT = 20;
export const CATCH_UP_COLUMNS = 'id, sender_device_id, created_at';
/**
 * How long a transfer the catch-up handed over holds the next one while the
 * receive window does not say that its flow has ended; then it counts as
 * handled. A flow of 50 MB over a slow line may take longer: the next one
 * then runs beside it.
 */
export const FLOW_END_WAIT_MS = 120_000;

/** The `receive` window when the inbox has to create it (the window table normally has): the table's title and sizes. */
export const RECEIVE_WINDOW_OPTIONS: WindowOptions = {
  url: '/',
  ...tableFrame(RECEIVE_WINDOW),
  resizable: false,
  maximizable: false,
  minimizable: false,
  visible: false,
  focus: true,
  decorations: true,
  center: true,
};

export function inboxChannelName(deviceRowId: string): string {
  return `transfers_rx_${deviceRowId}`;
}

/** The row-change subscription of the inbox channel: inserts addressed to the device. */
export function inboxFilter(deviceRowId: string) {
  return {
    event: 'INSERT',
    schema: 'public',
    table: 'transfers',
    filter: `receiver_device_id=eq.${deviceRowId}`,
  } as const;
}

/** What the caller hears of a running inbox. */
export interface InboxEvents {
  /**
   * The subscription is gone (its status as a `channelFailure`, or the
   * failure of a catch-up's read): nothing arrives until the inbox starts again.
   */
  onLost?: (failure: Error) => void;
  /** A catch-up has handed over what the subscription could not see. */
  onCaughtUp?: () => void;
}

/** A row reported by an insert or read by a catch-up, with what its hand-over reads. */
type TransferRowSeen = InboxRow & { sender_device_id?: unknown };

interface RunningInbox {
  channel: RealtimeChannel;
  client: SupabaseClient;
  deviceRowId: string;
  mark: InboxMark;
  events: InboxEvents;
  // The catch-up that runs, and whether another was asked for meanwhile.
  catchingUp: Promise<void> | null;
  catchUpAgain: boolean;
}

let inbox: RunningInbox | null = null;
const starts = new StartSequence();

/**
 * Subscribes to the inserts addressed to this desktop on the window's
 * shared client, records the channel once subscribed and catches up
 * (without waiting). Fails with "desktop_auth_supabase_not_initialized"
 * without a shared client, "device_row_id_required" for a blank id, the
 * library's error (or the status name) when the subscription is refused,
 * "transfers_realtime_subscribe_timeout" after 15 s without an answer, a
 * store failure of the device's mark, and SupersededStart when a stop or a
 * newer start came first.
 */
export async function startTransferInbox(_session: Session, deviceRowId: string, events: InboxEvents = {}): Promise<void> {
  stopTransferInbox();
  const ticket = starts.begin();
  const client = requireSharedClient();
  const id = deviceRowId.trim();
  if (id === '') throw new Error(DEVICE_ROW_ID_REQUIRED);
  const markLoad = loadInboxMark(client, id);
  markLoad.catch(() => undefined); // reported below, once subscribed
  const channel = client.channel(inboxChannelName(id));
  channel.on('postgres_changes', inboxFilter(id), (change: RealtimePostgresInsertPayload<Record<string, unknown>>) => {
    if (inbox?.channel === channel) handleInsert(inbox, change);
  });
  await starts.guard(
    ticket,
    waitForSubscribed(channel, {
      timeoutMs: INBOX_SUBSCRIBE_TIMEOUT_MS,
      timeoutMessage: INBOX_SUBSCRIBE_TIMEOUT,
      onStatus: (status, err) => {
        if (inbox?.channel === channel) afterStatus(inbox, status, err);
      },
    }),
  );
  const mark = await starts.guard(ticket, markLoad);
  const running: RunningInbox = { channel, client, deviceRowId: id, mark, events, catchingUp: null, catchUpAgain: false };
  inbox = running;
  catchUp(running);
}

/** Leaves the inbox channel (without waiting) and forgets it; harmless when none runs. */
export function stopTransferInbox(): void {
  starts.supersede();
  const running = inbox;
  inbox = null;
  running?.mark.lost();
  const client = getSharedClient();
  if (running && client) {
    client.removeChannel(running.channel).catch((err) => console.warn('[TransferInbox] leaving the channel failed:', errorText(err)));
  }
}

/**
 * The device's inbox mark, as stored; a device without one gets it after
 * the newest transfers addressed to it (read through `client`).
 */
export function loadInboxMark(client: SupabaseClient, deviceRowId: string): Promise<InboxMark> {
  return inboxMarkOf(deviceRowId, () => readTransfersSince(client, deviceRowId, null));
}

/** A later status of the recorded channel: a new "SUBSCRIBED" (the library joined again) catches up; a lost one is reported. */
function afterStatus(running: RunningInbox, status: string, err: Error | undefined): void {
  if (status === 'SUBSCRIBED') {
    catchUp(running);
  } else if (isLostStatus(status)) {
    running.mark.lost();
    console.warn('[TransferInbox] subscription lost:', status);
    running.events.onLost?.(channelFailure(status, err));
  }
}

/** Runs a catch-up, or another one once the running one is done. */
function catchUp(running: RunningInbox): void {
  if (running.catchingUp) {
    running.catchUpAgain = true;
    return;
  }
  running.catchingUp = (async () => {
    do {
      running.catchUpAgain = false;
      try {
        await catchUpOnce(running);
      } catch (err) {
        if (inbox !== running) return;
        console.warn('[TransferInbox] catch-up failed:', errorText(err));
        running.events.onLost?.(err instanceof Error ? err : new Error(errorText(err)));
        return;
      }
    } while (running.catchUpAgain && inbox === running);
  })().finally(() => {
    running.catchingUp = null;
  });
}

/**
 * Reads the newest transfers addressed to this desktop from its mark on
 * and hands over, oldest first, each that was not handed over yet, each
 * once the flows handed over before it have ended.
 */
async function catchUpOnce(running: RunningInbox): Promise<void> {
  const rows = await readTransfersSince(running.client, running.deviceRowId, running.mark.since);
  for (const row of rows) {
    await Promise.all(flowsUnderWay);
    if (inbox !== running) return;
    if (running.mark.claim(row)) await handOver(running.client, running.mark, row);
  }
  if (inbox !== running) return;
  running.mark.caughtUp();
  running.events.onCaughtUp?.();
}

/**
 * The newest 20 transfers addressed to the device (created at `since` or
 * after it, when given), oldest first. Fails with the backend's message and
 * the answer's status.
 */
export async function readTransfersSince(client: SupabaseClient, deviceRowId: string, since: string | null): Promise<TransferRowSeen[]> {
  const addressed = client.from('transfers').select(CATCH_UP_COLUMNS).eq('receiver_device_id', deviceRowId);
  const { data, error, status } = await (since === null ? addressed : addressed.gte('created_at', since))
    .order('created_at', { ascending: false })
    .limit(CATCH_UP_LIMIT);
  if (error) throw answerFailure(error.message, status);
  const rows = Array.isArray(data) ? (data as unknown[]) : [];
  return rows.filter((row): row is TransferRowSeen => usableId((row as { id?: unknown } | null)?.id)).reverse();
}

const usableId = (id: unknown): id is string => typeof id === 'string' && id !== '';

function handleInsert(running: RunningInbox, change: RealtimePostgresInsertPayload<Record<string, unknown>>): void {
  const row = change?.new;
  const id = row?.id;
  if (!usableId(id)) return;
  const seen: TransferRowSeen = {
    id,
    created_at: typeof row.created_at === 'string' ? row.created_at : undefined,
    sender_device_id: row.sender_device_id,
  };
  if (running.mark.claim(seen)) void handOver(running.client, running.mark, seen);
}

// The flows of the transfers handed over that have not ended yet.
const flowsUnderWay = new Set<Promise<void>>();

/**
 * One transfer to the receive window, then its notification (in the
 * background); settles once the window has said that its flow has ended,
 * or after FLOW_END_WAIT_MS without a word, and tells the mark which. Never
 * rejects: a failure to hand it over is logged, and nothing retries it.
 */
function handOver(client: SupabaseClient, mark: InboxMark, row: TransferRowSeen): Promise<void> {
  const flow = (async () => {
    const ended = flowEnd(row.id);
    try {
      await ended.listening;
      await showReceiveWindowForTransfer(row.id);
    } catch (err) {
      ended.cancel();
      mark.settle(row.id);
      console.error('[TransferInbox] open receive window failed:', err);
      return;
    }
    const senderId = typeof row.sender_device_id === 'string' ? row.sender_device_id : '';
    notifyIncomingTransfer(client, senderId).catch((err) => console.error('[TransferInbox] notification failed:', errorText(err)));
    const outcome = await ended.outcome;
    if (outcome === 'retry') {
      console.warn('[TransferInbox] receive failed for a passing reason; offered again at the next catch-up:', row.id);
      mark.release(row.id);
      return;
    }
    if (outcome === 'no answer') console.warn('[TransferInbox] the receive window did not say that its flow ended:', row.id);
    mark.settle(row.id);
  })();
  flowsUnderWay.add(flow);
  void flow.finally(() => flowsUnderWay.delete(flow));
  return flow;
}

type FlowOutcome = 'ended' | 'retry' | 'no answer';

// The hand-overs waiting to hear that their flow has ended, by transfer id.
const waitingForEnd = new Map<string, Set<(outcome: FlowOutcome) => void>>();
let flowEndListener: Promise<unknown> | null = null;

/** Listens, once per page, for the ends of the receive window's flows. */
function listenForFlowEnds(): Promise<unknown> {
  if (!flowEndListener) {
    const listening = onTransferFlowEnded(({ transferId, retry }) => {
      for (const hear of waitingForEnd.get(transferId) ?? []) hear(retry ? 'retry' : 'ended');
    });
    flowEndListener = listening;
    listening.catch(() => {
      if (flowEndListener === listening) flowEndListener = null;
    });
  }
  return flowEndListener;
}

/**
 * The end of the flow of transfer `transferId`, as the receive window tells
 * it, or 'no answer' after FLOW_END_WAIT_MS; `listening` resolves once the
 * listener is in place (before the transfer goes out).
 */
function flowEnd(transferId: string): { listening: Promise<unknown>; outcome: Promise<FlowOutcome>; cancel: () => void } {
  let hear!: (outcome: FlowOutcome) => void;
  const outcome = new Promise<FlowOutcome>((resolve) => {
    hear = resolve;
  });
  const timer = setTimeout(() => hear('no answer'), FLOW_END_WAIT_MS);
  const waiting = waitingForEnd.get(transferId) ?? new Set();
  waitingForEnd.set(transferId, waiting);
  waiting.add(hear);
  const cancel = () => {
    clearTimeout(timer);
    waiting.delete(hear);
    if (waiting.size === 0 && waitingForEnd.get(transferId) === waiting) waitingForEnd.delete(transferId);
  };
  void outcome.then(cancel);
  return { listening: listenForFlowEnds(), outcome, cancel };
}

/**
 * Whether Show Notifications is on, read anew for every transfer (the
 * settings window writes it); an unreadable entry counts as the default.
 */
export function incomingNotificationsOn(): boolean {
  try {
    return readLocalSettings().showNotifications;
  } catch {
    return defaultLocalSettings().showNotifications;
  }
}

/**
 * With Show Notifications on, the notification of an arrival: titled
 * "Zorvu", with "From " and the sending device's name as the receive
 * window resolves it. Rejects when the notification cannot be shown.
 */
export async function notifyIncomingTransfer(client: SupabaseClient, senderDeviceId: string): Promise<void> {
  if (!incomingNotificationsOn()) return;
  const senderName = await fetchSenderDeviceName(client, senderDeviceId);
  await showNotification(DISPLAY_NAME, `From ${senderName}`);
}

/** Shows and focuses the `receive` window, then hands it the transfer id. */
export async function showReceiveWindowForTransfer(transferId: string): Promise<void> {
  const { win, createdNew } = await openOrCreateReceiveWindow();
  await win.show();
  await win.setFocus();
  if (createdNew) await new Promise((resolve) => setTimeout(resolve, NEW_RECEIVE_WINDOW_DELAY_MS));
  const payload: TransferIncomingPayload = { transferId };
  await emitTo(RECEIVE_WINDOW, TRANSFER_INCOMING_EVENT, payload);
}

export interface ReceiveWindowLookup {
  win: WindowHandle;
  /** True when the window had to be created for this lookup. */
  createdNew: boolean;
}

async function lookUpOrCreate(): Promise<ReceiveWindowLookup> {
  const existing = await getWindowByLabel(RECEIVE_WINDOW);
  if (existing) return { win: existing, createdNew: false };
  const created = createWindow(RECEIVE_WINDOW, RECEIVE_WINDOW_OPTIONS);
  await waitForWindowCreated(created);
  return { win: created, createdNew: true };
}

// A label exists once: transfers that arrive together share one lookup,
// and so one creation, and each still delivers its own id.
let pendingLookup: Promise<ReceiveWindowLookup> | null = null;

/** The `receive` window, created (centred, hidden) when the application has none. */
export function openOrCreateReceiveWindow(): Promise<ReceiveWindowLookup> {
  pendingLookup ??= lookUpOrCreate().finally(() => {
    pendingLookup = null;
  });
  return pendingLookup;
}
