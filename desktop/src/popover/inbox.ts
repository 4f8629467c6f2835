// The incoming-transfer inbox of the `main` window: a row-change
// subscription on the `transfers` rows addressed to this desktop. For each
// inserted row it brings the `receive` window up and hands it the row's id
// with "transfer-incoming"; the receive window reads and decrypts the
// transfer itself. No content passes through here. Once the window is up,
// and while Show Notifications is on, a desktop notification tells of the
// arrival with the receive window's own header: "From <sending device>".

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
import { StartSequence, waitForSubscribed } from './realtime-start';

export const RECEIVE_WINDOW = 'receive';
export const INBOX_SUBSCRIBE_TIMEOUT_MS = 15_000;
export const INBOX_SUBSCRIBE_TIMEOUT = 'transfers_realtime_subscribe_timeout';
export const DEVICE_ROW_ID_REQUIRED = 'device_row_id_required';
/** How long a `receive` window created here gets to register its listener before the event goes out. */
export const NEW_RECEIVE_WINDOW_DELAY_MS = 500;

/** The `receive` window when the inbox has to create it (the window table normally has). */
export const RECEIVE_WINDOW_OPTIONS: WindowOptions = {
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

let inboxChannel: RealtimeChannel | null = null;
const starts = new StartSequence();

/**
 * Subscribes to the inserts addressed to this desktop on the window's
 * shared client and records the channel once subscribed. Fails with
 * "desktop_auth_supabase_not_initialized" without a shared client,
 * "device_row_id_required" for a blank id, the library's error (or the
 * status name) when the subscription is refused,
 * "transfers_realtime_subscribe_timeout" after 15 s without an answer, and
 * SupersededStart when a stop or a newer start came first.
 */
export async function startTransferInbox(_session: Session, deviceRowId: string): Promise<void> {
  stopTransferInbox();
  const ticket = starts.begin();
  const client = requireSharedClient();
  const id = deviceRowId.trim();
  if (id === '') throw new Error(DEVICE_ROW_ID_REQUIRED);
  const channel = client.channel(inboxChannelName(id));
  channel.on('postgres_changes', inboxFilter(id), (change: RealtimePostgresInsertPayload<Record<string, unknown>>) => {
    if (inboxChannel === channel) handleInsert(client, change);
  });
  await starts.guard(
    ticket,
    waitForSubscribed(channel, { timeoutMs: INBOX_SUBSCRIBE_TIMEOUT_MS, timeoutMessage: INBOX_SUBSCRIBE_TIMEOUT }),
  );
  inboxChannel = channel;
}

/** Leaves the inbox channel (without waiting) and forgets it; harmless when none runs. */
export function stopTransferInbox(): void {
  starts.supersede();
  const channel = inboxChannel;
  inboxChannel = null;
  const client = getSharedClient();
  if (channel && client) {
    client.removeChannel(channel).catch((err) => console.warn('[TransferInbox] leaving the channel failed:', errorText(err)));
  }
}

function handleInsert(client: SupabaseClient, change: RealtimePostgresInsertPayload<Record<string, unknown>>): void {
  const row = change?.new;
  const id = row?.id;
  if (typeof id !== 'string' || id === '') return;
  const senderId = typeof row.sender_device_id === 'string' ? row.sender_device_id : '';
  showReceiveWindowForTransfer(id).then(
    () => notifyIncomingTransfer(client, senderId).catch((err) => console.error('[TransferInbox] notification failed:', errorText(err))),
    (err) => console.error('[TransferInbox] open receive window failed:', err),
  );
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
