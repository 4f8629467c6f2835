import { findBridge, type EventDelivery } from './bridge';
import { invoke, invokeVoid } from './core';

/** What a listener receives for one event. */
export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;

/** Stops a listener; calling it again does nothing. */
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  /**
   * Listen only to events emitted to this window label. Without it the
   * listener gets events emitted to all windows and to this window's label.
   */
  target?: string;
}

// Callbacks by the handler number this page chose and the shell echoes.
const callbacks = new Map<number, EventCallback<unknown>>();
let nextHandler = 1;

function dispatch(msg: EventDelivery): void {
  const callback = callbacks.get(msg.handler);
  if (!callback) return;
  try {
    callback({ event: msg.event, payload: msg.payload });
  } catch (err) {
    console.error(`[shell] listener of ${msg.event} failed:`, err);
  }
}

function attachDispatcher(): void {
  const ipc = findBridge();
  if (ipc && ipc.onEvent !== dispatch) ipc.onEvent = dispatch;
}

/**
 * Listens for an event. The callback is registered before the shell is
 * asked, so events the shell had queued for this window and delivers at
 * once are not lost. Rejects with the shell's error text when refused.
 */
export async function listen<T>(
  event: string,
  callback: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  attachDispatcher();
  const handler = nextHandler++;
  callbacks.set(handler, callback as EventCallback<unknown>);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target: options.target, handler });
  } catch (err) {
    callbacks.delete(handler);
    throw err;
  }
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    callbacks.delete(handler);
    await invokeVoid('plugin:event|unlisten', { event, eventId });
  };
}

/** Listens for the next delivery of an event only. */
export async function once<T>(
  event: string,
  callback: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let fired = false;
  let unlisten: UnlistenFn | null = null;
  const stop = () => unlisten?.().catch((err) => console.error(`[shell] unlisten of ${event} failed:`, err));
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      stop(); // a delivery made before the listen call returned is stopped just below
      callback(e);
    },
    options,
  );
  if (fired) stop();
  return unlisten;
}

/** Emits an event to every listener of every window. */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invokeVoid('plugin:event|emit', { event, payload });
}

/** Emits an event to the window labelled `target` (queued until it listens). */
export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return invokeVoid('plugin:event|emit_to', { target, event, payload });
}
