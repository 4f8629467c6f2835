// The events that pass between windows, the local listener set of this
// window, and waiting for a window this page asked the shell to create.

import { requireBridge } from './shell/bridge';
import { errorText } from './shell/core';
import { emit, emitTo, listen, type UnlistenFn } from './shell/event';
import type { WindowCreationReports } from './shell/window';

export const MAIN_WINDOW = 'main';
export const SEND_WINDOW = 'send';
export const TRANSFER_HISTORY_WINDOW = 'transfer-history';

export const AUTH_CHANGED_EVENT = 'zorvu-auth-changed';
export const DEVICES_REFRESH_EVENT = 'zorvu-devices-refresh';
/** Sent to the window labelled `receive` only. */
export const TRANSFER_INCOMING_EVENT = 'transfer-incoming';
/**
 * Sent by the window labelled `receive` to `main` when the flow of a
 * transfer it was handed has ended (shown, or failed): the inbox hands over
 * the next one it caught up, and offers again one that failed for a reason
 * that passes.
 */
export const TRANSFER_FLOW_ENDED_EVENT = 'zorvu-transfer-flow-ended';
/** Sent to the window labelled `send` only. */
export const SEND_OPEN_EVENT = 'send-open';
/** Sent to the window labelled `transfer-history` only, by the popover's menu item that shows it. */
export const TRANSFER_HISTORY_OPEN_EVENT = 'transfer-history-open';
/** Sent by `main` to every window when the signed-in account changes (a sign-in, a sign-out). */
export const SESSION_CHANGED_EVENT = 'zorvu-session-changed';
/** Sent by `main` to the window labelled `send` only, at every change of the popover's pulse map once `send` has asked for it. */
export const PRESENCE_EVENT = 'zorvu-presence';
/**
 * Sent by the window labelled `send` to `main` once it listens for the pulse
 * map: its page loads after the popover's first complete view (or when it
 * is first shown, if that is earlier), and until then nothing waits for it.
 */
export const PRESENCE_WANTED_EVENT = 'zorvu-presence-wanted';

export interface AuthChangedPayload {
  /** Shown by the popover as a notification after it has refreshed. */
  toast?: string;
}

export interface TransferIncomingPayload {
  transferId: string;
}

export interface TransferFlowEndedPayload {
  transferId: string;
  /** The flow failed for a reason that passes by itself (no network, the object store away, a setting missing): worth offering again. */
  retry: boolean;
}

export type SendContentType = 'text' | 'url' | 'image' | 'file';

export interface SendOpenPayload {
  contentType: SendContentType;
}

export interface PresencePayload {
  /** Device row id → time of its last pulse (ms since the epoch), the popover's whole map. */
  pulses: Record<string, number>;
}

// The account events go to every window when `main` sends them (so its own
// listeners hear them) and only to `main` from any other window.
async function emitAccountEvent(event: string, payload: unknown): Promise<void> {
  return requireBridge().label === MAIN_WINDOW ? emit(event, payload) : emitTo(MAIN_WINDOW, event, payload);
}

export function emitAuthChanged(payload: AuthChangedPayload = {}): Promise<void> {
  return emitAccountEvent(AUTH_CHANGED_EVENT, payload);
}

export function emitDevicesRefresh(): Promise<void> {
  return emitAccountEvent(DEVICES_REFRESH_EVENT, {});
}

/** The callback always gets an object: {} when the event carried no payload. */
export function onAuthChanged(callback: (payload: AuthChangedPayload) => void): Promise<UnlistenFn> {
  return listen<AuthChangedPayload | null>(AUTH_CHANGED_EVENT, (e) => callback(e.payload ?? {}));
}

export function onDevicesRefresh(callback: () => void): Promise<UnlistenFn> {
  return listen<unknown>(DEVICES_REFRESH_EVENT, () => callback());
}

export function onTransferHistoryOpen(callback: () => void): Promise<UnlistenFn> {
  return listen<unknown>(TRANSFER_HISTORY_OPEN_EVENT, () => callback());
}

/** From `main`: the account signed in is another now, or none (every window that listens hears it). */
export function emitSessionChanged(): Promise<void> {
  return emit(SESSION_CHANGED_EVENT, {});
}

export function onSessionChanged(callback: () => void): Promise<UnlistenFn> {
  return listen<unknown>(SESSION_CHANGED_EVENT, () => callback());
}

/** Hands the popover's pulse map to the send window. */
export function emitPresence(pulses: ReadonlyMap<string, number>): Promise<void> {
  const payload: PresencePayload = { pulses: Object.fromEntries(pulses) };
  return emitTo(SEND_WINDOW, PRESENCE_EVENT, payload);
}

/** From `send`: it listens for the pulse map; `main` answers with its map and forwards every change from then on. */
export function emitPresenceWanted(): Promise<void> {
  return emitTo(MAIN_WINDOW, PRESENCE_WANTED_EVENT, {});
}

export function onPresenceWanted(callback: () => void): Promise<UnlistenFn> {
  return listen<unknown>(PRESENCE_WANTED_EVENT, () => callback());
}

/**
 * The forwarded pulse maps. A payload that is not a map of device ids to
 * times is ignored; an entry whose time is not a number is left out.
 */
export function onPresence(callback: (pulses: Map<string, number>) => void): Promise<UnlistenFn> {
  return listen<unknown>(PRESENCE_EVENT, (e) => {
    const pulses = typeof e.payload === 'object' && e.payload !== null ? (e.payload as { pulses?: unknown }).pulses : undefined;
    if (typeof pulses !== 'object' || pulses === null || Array.isArray(pulses)) return;
    callback(new Map(Object.entries(pulses).filter((entry): entry is [string, number] => typeof entry[1] === 'number' && Number.isFinite(entry[1]))));
  });
}

/** From `receive`: the flow of a transfer has ended. */
export function emitTransferFlowEnded(payload: TransferFlowEndedPayload): Promise<void> {
  return emitTo(MAIN_WINDOW, TRANSFER_FLOW_ENDED_EVENT, payload);
}

/** The ends of the receive window's flows; a payload without a transfer id is ignored, `retry` is true only when it says so. */
export function onTransferFlowEnded(callback: (payload: TransferFlowEndedPayload) => void): Promise<UnlistenFn> {
  return listen<unknown>(TRANSFER_FLOW_ENDED_EVENT, (e) => {
    const payload = typeof e.payload === 'object' && e.payload !== null ? (e.payload as Record<string, unknown>) : {};
    if (typeof payload.transferId !== 'string' || payload.transferId === '') return;
    callback({ transferId: payload.transferId, retry: payload.retry === true });
  });
}

// This window's own sign-in listeners: each callback once, in the order it
// was first added.
const localAuthListeners = new Set<() => void>();

export function addLocalAuthListener(callback: () => void): () => void {
  localAuthListeners.add(callback);
  return () => {
    localAuthListeners.delete(callback);
  };
}

/**
 * Calls every local listener in order, synchronously, on a copy of the set.
 * A returned promise is not awaited; a synchronous throw ends the pass and
 * goes to the caller.
 */
export function notifyLocalAuthListeners(): void {
  for (const callback of [...localAuthListeners]) callback();
}

/**
 * Resolves when the shell reports the window created; rejects with an Error
 * whose message is the shell's failure text when it reports an error. The
 * first report decides; there is no time limit.
 */
export function waitForWindowCreated(win: WindowCreationReports): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    win.once('created', () => {
      if (settled) return;
      settled = true;
      resolve();
    });
    win.once('error', (report) => {
      if (settled) return;
      settled = true;
      reject(new Error(describeWindowError(report)));
    });
  });
}

/** The text of a window failure report: its payload as text. */
export function describeWindowError(value: unknown): string {
  const subject =
    typeof value === 'object' && value !== null && 'payload' in value ? (value as { payload: unknown }).payload : value;
  if (subject instanceof Error) return subject.message;
  if (typeof subject === 'string') return subject;
  try {
    return JSON.stringify(subject) ?? '';
  } catch {
    return errorText(subject);
  }
}
