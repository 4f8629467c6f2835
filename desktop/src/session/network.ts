// Every request of the account session goes through `timedFetch`: it has a
// time limit, and a request that got no answer (no network, refused, timed
// out) fails with a message containing "Failed to fetch", whatever the web
// view or runtime calls it, so that callers tell a network failure from a
// refused session (`isNetworkOrConfigError`).

/** How long one request may take, answer body included. */
export const REQUEST_TIMEOUT_MS = 15_000;

/** The transport failure text every request failure carries. */
export const FAILED_TO_FETCH = 'Failed to fetch';

// Statuses whose responses cannot carry a body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function transportDetail(err: unknown): string {
  if (!(err instanceof Error)) return String(err);
  const cause = (err as { cause?: unknown }).cause;
  const code = typeof cause === 'object' && cause !== null ? (cause as { code?: unknown }).code : undefined;
  return typeof code === 'string' && !err.message.includes(code) ? `${err.message}: ${code}` : err.message;
}

/** The failure of a request that got no answer, as a network error. */
function transportFailure(err: unknown): TypeError {
  const detail = transportDetail(err);
  return new TypeError(detail.toLowerCase().includes('failed to fetch') ? detail : `${FAILED_TO_FETCH} (${detail})`);
}

/**
 * fetch with a time limit. The answer is read whole within the limit and
 * handed back as a complete response, so reading its body cannot hang or
 * fail later. A caller's own abort signal still aborts (as an abort); every
 * other failure, the time limit included, rejects with a TypeError whose
 * message contains "Failed to fetch".
 */
export function timedFetch(
  input: string | URL | Request,
  init: RequestInit = {},
  timeoutMs: number = REQUEST_TIMEOUT_MS,
): Promise<Response> {
  return timedFetchRead(input, init, timeoutMs, async (response) => {
    const body = NULL_BODY_STATUSES.has(response.status) ? null : await response.arrayBuffer();
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  });
}

/**
 * fetch with a time limit that covers `read` as well: `read` gets the
 * response as it came (its body not yet read) and reads what it needs of
 * it; its result is returned. Aborts and failures are those of
 * `timedFetch`, for the request and `read` alike.
 */
export async function timedFetchRead<T>(
  input: string | URL | Request,
  init: RequestInit,
  timeoutMs: number,
  read: (response: Response) => Promise<T>,
): Promise<T> {
  const controller = new AbortController();
  const callerSignal = init.signal ?? undefined;
  const forwardAbort = () => controller.abort(callerSignal?.reason);
  if (callerSignal?.aborted) forwardAbort();
  else callerSignal?.addEventListener('abort', forwardAbort, { once: true });
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    return await read(await fetch(input, { ...init, signal: controller.signal }));
  } catch (err) {
    if (callerSignal?.aborted && !timedOut) throw err;
    if (timedOut) throw new TypeError(`${FAILED_TO_FETCH} (no answer within ${timeoutMs / 1000} s)`);
    throw transportFailure(err);
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', forwardAbort);
  }
}

/**
 * The JSON body of a response as an object: a body that is empty, not
 * JSON, or any JSON value but an object (null and arrays included) reads as
 * an object without members.
 */
export async function readJsonObject(response: Response): Promise<Record<string, unknown>> {
  let value: unknown;
  try {
    value = JSON.parse(await response.text());
  } catch {
    return {};
  }
  return isJsonObject(value) ? value : {};
}

/** True for a JSON object: not null, not an array. */
export function isJsonObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function stringMember(body: Record<string, unknown>, key: string): string | undefined {
  const value = body[key];
  return typeof value === 'string' ? value : undefined;
}

/** The failure an error body names: its `message`, else its `error`, when a string; else `fallback`. */
export function bodyFailureText(body: Record<string, unknown>, fallback: string): string {
  return stringMember(body, 'message') ?? stringMember(body, 'error') ?? fallback;
}

export function isSuccessStatus(status: number): boolean {
  return status >= 200 && status <= 299;
}

const SETTING_TEXTS = ['VITE_SUPABASE_URL is not set', 'VITE_SUPABASE_ANON_KEY is not set', 'VITE_ZORVU_WEB_ORIGIN is not set'];
const TRANSPORT_TEXTS = ['failed to fetch', 'networkerror', 'load failed', 'econnrefused', 'etimedout', 'enotfound', 'socket hang up'];

/**
 * True for a failure caused by the network (a request that got no answer)
 * or by a missing build setting: the setting texts must match exactly, the
 * transport texts in any letter case.
 */
export function isNetworkOrConfigError(message: string): boolean {
  if (SETTING_TEXTS.some((text) => message.includes(text))) return true;
  const lower = message.toLowerCase();
  return TRANSPORT_TEXTS.some((text) => lower.includes(text));
}
