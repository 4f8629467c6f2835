import { NO_BRIDGE, findBridge, type BinaryInit } from './bridge';

/**
 * Calls a shell command: a plug-in command ("plugin:<name>|<command>") or one
 * of the program's own native commands. Resolves with the command's JSON
 * value; rejects with the error text exactly as the native side sent it.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = findBridge();
  if (!ipc) return Promise.reject(NO_BRIDGE);
  try {
    return ipc.invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

/** Like invoke, for commands whose value carries no information. */
export async function invokeVoid(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke<unknown>(cmd, args);
}

/** The text of a failure that did not come from the native side as a string. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return String(err);
  } catch {
    return Object.prototype.toString.call(err);
  }
}

/**
 * URL of a binary IPC route on the app scheme. The command key's "|" is
 * percent-encoded as the contract writes it; the arguments travel as
 * URL-encoded JSON in the `args` query parameter.
 */
export function binaryRoute(cmd: string, args: Record<string, unknown>): string {
  return `/__zorvu_ipc__/${cmd.replace('|', '%7C')}?args=${encodeURIComponent(JSON.stringify(args))}`;
}

/**
 * Sends one request to a binary IPC route through the bridge (which adds the
 * view's key). Resolves with the response on a 2xx status; otherwise rejects
 * with the response's error text unchanged. A transport failure rejects with
 * the web view's own message.
 */
async function fetchBinaryRoute(url: string, init?: RequestInit): Promise<Response> {
  const ipc = findBridge();
  if (!ipc) throw NO_BRIDGE;
  let response: Response;
  try {
    response = await ipc.fetch(url, init);
  } catch (err) {
    throw errorText(err);
  }
  if (response.ok) return response;
  let text = '';
  try {
    text = await response.text();
  } catch {
    // fall through to the status line
  }
  throw text || `HTTP ${response.status}`;
}

/**
 * The answer's bytes of one call of a binary IPC route: over the bridge's
 * byte channel when the shell has one, otherwise with fetch on the app
 * scheme (fetchBinaryRoute). Either way a refusal or failure rejects with
 * the error text unchanged.
 */
export async function binaryRouteBytes(url: string, init: BinaryInit = {}): Promise<ArrayBuffer> {
  const ipc = findBridge();
  if (!ipc) throw NO_BRIDGE;
  if (ipc.binary) {
    try {
      return await ipc.binary(url, { allocate: newBuffer, ...init });
    } catch (err) {
      throw errorText(err);
    }
  }
  const request: RequestInit = { method: init.method ?? 'GET' };
  if (init.body !== undefined) {
    request.headers = { 'Content-Type': 'application/octet-stream' };
    request.body = init.body as BodyInit;
  }
  const response = await fetchBinaryRoute(url, request);
  return response.arrayBuffer();
}

/** Buffers of at least this many bytes are made by a worker (newBuffer). */
export const WORKER_BUFFER_BYTES = 1024 * 1024;

/**
 * A new zeroed buffer of `size` bytes. A large one is made by a worker of
 * its own and handed over, since the engine zeroes a buffer's memory as it
 * makes it, which for tens of MB holds the page's thread (and every window
 * of the web process) for a while; a small one, or one where no worker can
 * be made, is made at once. Rejects with the engine's text.
 */
export function newBuffer(size: number): Promise<ArrayBuffer> {
  if (size < WORKER_BUFFER_BYTES || typeof Worker !== 'function') return Promise.resolve().then(() => new ArrayBuffer(size));
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./buffer-worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (event: MessageEvent<ArrayBuffer | string>) => {
      worker.terminate();
      if (event.data instanceof ArrayBuffer) resolve(event.data);
      else reject(event.data);
    };
    worker.onerror = (event: ErrorEvent) => {
      worker.terminate();
      event.preventDefault();
      reject(`buffer worker failed: ${event.message || 'the worker did not start'}`);
    };
    worker.postMessage(size);
  });
}
