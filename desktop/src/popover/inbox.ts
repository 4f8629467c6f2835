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
// way as a live insert, oldest first, each id once. A subscription that is
// lost, or a catch-up that fails, is reported to the caller, which starts
// the inbox again.

import type { RealtimeChannel, RealtimePostgresInsertPayload, SupabaseClient } from '@supabase/supabase-js';
import type { Session } from '../session/auth-store';
import { DISPLAY_NAME } from '../report-error';
import { getSharedClient, requireSharedClient } from '../session/backend-client';
import { defaultLocalSettings, readLocalSettings } from '../settings/local-settings';
import { errorText } from '../shell/core';
import { emitTo } from '../shell/event';
import { showNotification } from '../shell/notification';
import { fetchSenderDeviceName } from '../transfer/sender-name';
import { createWindow, getWindowByLabel, type WindowHandle, type WindowOptions } from '../shell/window';
import { TRANSFER_INCOMING_EVENT, waitForWindowCreated, type TransferIncomingPayload } from '../window-events';
import { tableFrame } from '../window-table';
import { inboxMarkOf, type InboxMark, type InboxRow } from './inbox-mark';
import { isLostStatus, StartSequence, waitForSubscribed } from './realtime-start';

export const RECEIVE_WINDOW = 'receive';
export const INBOX_SUBSCRIBE_TIMEOUT_MS = 15_000;
export const INBOX_SUBSCRIBE_TIMEOUT = 'transfers_realtime_subscribe_timeout';
export const DEVICE_ROW_ID_REQUIRED = 'device_row_id_required';
/** How long a `receive` window created here gets to register its listener before the event goes out. */
export const NEW_RECEIVE_WINDOW_DELAY_MS = 500;
/** The most transfers one catch-up hands over, the newest; the history lists the others. */
export const CATCH_UP_LIMIT = 20;
export const CATCH_UP_COLUMNS = 'id, sender_device_id, created_at';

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
  /** The subscription is gone (its status, or a catch-up's failure): nothing arrives until the inbox starts again. */
  onLost?: (reason: string) => void;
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
  const markLoad = inboxMarkOf(id);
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
      onStatus: (status) => {
        if (inbox?.channel === channel) afterStatus(inbox, status);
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

/** A later status of the recorded channel: a new "SUBSCRIBED" (the library joined again) catches up; a lost one is reported. */
function afterStatus(running: RunningInbox, status: string): void {
  if (status === 'SUBSCRIBED') {
    catchUp(running);
  } else if (isLostStatus(status)) {
    running.mark.lost();
    console.warn('[TransferInbox] subscription lost:', status);
    running.events.onLost?.(status);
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
        const reason = `catch-up failed: ${errorText(err)}`;
        console.warn('[TransferInbox]', reason);
        running.events.onLost?.(reason);
        return;
      }
    } while (running.catchUpAgain && inbox === running);
  })().finally(() => {
    running.catchingUp = null;
  });
}

/**
 * Reads the newest transfers addressed to this desktop from its mark on
 * and hands over, oldest first, each that was not handed over yet.
 */
async function catchUpOnce(running: RunningInbox): Promise<void> {
  const rows = await readTransfersSince(running.client, running.deviceRowId, running.mark.since);
  for (const row of rows) {
    if (inbox !== running) return;
    if (running.mark.claim(row)) await handOver(running.client, row);
  }
  if (inbox !== running) return;
  running.mark.caughtUp();
  running.events.onCaughtUp?.();
}

/**
 * The newest 20 transfers addressed to the device created at `since` or
 * after it, oldest first. Fails with the backend's message.
 */
export async function readTransfersSince(client: SupabaseClient, deviceRowId: string, since: string): Promise<TransferRowSeen[]> {
  const { data, error } = await client
    .from('transfers')
    .select(CATCH_UP_COLUMNS)
    .eq('receiver_device_id', deviceRowId)
    .gte('created_at', since)
    .order('created_at', { ascending: false })
    .limit(CATCH_UP_LIMIT);
  if (error) throw new Error(error.message);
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
  if (running.mark.claim(seen)) void handOver(running.client, seen);
}

/**
 * One transfer to the receive window, then its notification (in the
 * background). Never rejects: a failure is logged, and nothing retries it.
 */
async function handOver(client: SupabaseClient, row: TransferRowSeen): Promise<void> {
  const senderId = typeof row.sender_device_id === 'string' ? row.sender_device_id : '';
  try {
    await showReceiveWindowForTransfer(row.id);
  } catch (err) {
    console.error('[TransferInbox] open receive window failed:', err);
    return;
  }
  notifyIncomingTransfer(client, senderId).catch((err) => console.error('[TransferInbox] notification failed:', errorText(err)));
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
