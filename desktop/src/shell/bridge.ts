// The one place that knows the object the native shell injects into every
// page before any page script runs. See desktop/native/shell/README.md.

export interface OsInfo {
  readonly platform: string;
  readonly family: string;
  readonly arch: string;
  readonly version: string;
  readonly exe_extension: string;
  readonly eol: string;
}

/** One event delivered by the shell to one listener of this page. */
export interface EventDelivery {
  event: string;
  handler: number;
  payload: unknown;
}

export interface ZorvuIpc {
  /** Label of the window this web view belongs to. */
  readonly label: string;
  readonly os: OsInfo;
  /** Resolves with the command's JSON value; rejects with the native error text (a string). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Fetches a binary route ("/__zorvu_ipc__/..."), adding the view's key
   * that the shell asks of every such request; any other path rejects.
   */
  fetch(path: string, init?: RequestInit): Promise<Response>;
  /**
   * Calls a binary route over the shell's own byte channel instead of
   * fetch (its bytes cross in one piece): resolves with the answer's bytes
   * on a 2xx status, rejects with the error text otherwise. Null (or
   * absent) when the shell has none; `fetch` then serves the same routes.
   */
  readonly binary?: ((path: string, init?: BinaryInit) => Promise<ArrayBuffer>) | null;
  /** Set once by this module's event dispatcher; the shell calls it per delivery. */
  onEvent: ((msg: EventDelivery) => void) | null;
}

/** A binary route call over the byte channel: GET without a body by default. */
export interface BinaryInit {
  method?: string;
  body?: Uint8Array | ArrayBuffer;
  /**
   * Makes the buffer the answer's bytes are put in, once their length is
   * known: a new zeroed ArrayBuffer of that size, the shell's from then on
   * (kept by nobody else: the answer is given in a buffer of its own over
   * the same memory, which goes back to the system once the answer is
   * collected).
   * Without it the shell makes one on the page's thread.
   */
  allocate?: (size: number) => Promise<ArrayBuffer>;
}

declare global {
  interface Window {
    __ZORVU_IPC__?: ZorvuIpc;
  }
}

/** Text of the failure when the page runs outside the desktop shell. */
export const NO_BRIDGE = 'shell bridge not available';

/** The injected bridge, or null when the page is not running inside the shell. */
export function findBridge(): ZorvuIpc | null {
  return typeof window !== 'undefined' && window.__ZORVU_IPC__ ? window.__ZORVU_IPC__ : null;
}

/** The injected bridge; throws when the page is not running inside the shell. */
export function requireBridge(): ZorvuIpc {
  const ipc = findBridge();
  if (!ipc) throw new Error(NO_BRIDGE);
  return ipc;
}
