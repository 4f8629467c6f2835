// The store file of the account: the session, this installation's identity
// and transfer key, the device row id and the tray-only switch. Each window
// has its own handle; the shell keeps one store per file for the whole
// process, so what one window sets is what the next read anywhere returns,
// and a save keeps what another copy of the program saved. Every write is
// followed by a save. A session is refreshed only through
// `refreshStoredSession`, one window at a time for all windows and copies.
// The file holds secrets (the tokens and the transfer secret key): nothing
// here logs or shows a value.

import { base64UrlToBytes, utf8ToText } from '../codec';
import { Store } from '../shell/store';

export const AUTH_STORE_FILE = 'zorvu-auth.store.json';

export const SESSION_KEY = 'desktop_session';
export const INSTALLATION_ID_KEY = 'desktop_installation_id';
export const DEVICE_ROW_ID_KEY = 'desktop_device_row_id';
export const TRANSFER_SECRET_KEY = 'desktop_transfer_nacl_secret_b64';
/** Read and written by the popover's tray-only switch and the settings window; kept across sign-out. */
export const TRAY_ONLY_KEY = 'tray_only';

/** The failure of a refresh whose account was signed out while it ran. */
export const SESSION_SIGNED_OUT = 'session_signed_out';

export interface SessionUser {
  id: string;
  email: string | null;
}

/** The signed-in account, as stored under `desktop_session`. */
export interface Session {
  access_token: string;
  refresh_token: string;
  user: SessionUser;
}

/** How many seconds before its expiry an access token is refreshed. */
export const REFRESH_MARGIN_SECONDS = 120;

let authStore: Promise<Store> | null = null;

/**
 * The window's handle on the store file, loaded on the first call. Every
 * later call gets the same pending result, a failed load included: the
 * window then fails every store operation until its page is loaded again.
 */
export function getAuthStore(): Promise<Store> {
  authStore ??= Store.load(AUTH_STORE_FILE, { defaults: {} });
  return authStore;
}

/** A stored value is a session when both tokens are strings and `user` is an object with a string `id`. */
export function isSession(value: unknown): value is Session {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  const user = v.user as Record<string, unknown> | null | undefined;
  return (
    typeof v.access_token === 'string' &&
    typeof v.refresh_token === 'string' &&
    typeof user === 'object' &&
    user !== null &&
    typeof user.id === 'string'
  );
}

/** The stored session exactly as stored, or null when there is none or it is not a session. */
export async function loadSession(): Promise<Session | null> {
  const value = await (await getAuthStore()).get<unknown>(SESSION_KEY);
  return isSession(value) ? value : null;
}

async function setAndSave(key: string, value: unknown): Promise<void> {
  const store = await getAuthStore();
  await store.set(key, value);
  await store.save();
}

export function saveSession(session: Session): Promise<void> {
  return setAndSave(SESSION_KEY, session);
}

/**
 * Signs out locally: removes the session and the device row id. The
 * installation id, the transfer key and the tray-only switch stay.
 */
export async function clearSession(): Promise<void> {
  const store = await getAuthStore();
  await store.delete(SESSION_KEY);
  await store.delete(DEVICE_ROW_ID_KEY);
  await store.save();
}

/** The numeric `exp` of a token's payload, or null. */
function tokenExpiry(token: string): number | null {
  const payload = decodeJwtPayload(token);
  const exp = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>).exp : undefined;
  return typeof exp === 'number' ? exp : null;
}

/**
 * How long a window may hold the stored session for its refresh. While it
 * rotates the refresh token, the stored record carries the member
 * `refresh_claim` {`id`, `until`: epoch ms}, and every other window and
 * copy of the program waits for its result instead of presenting the same
 * token. Longer than a refresh may take (the client library tries a lost
 * request again for up to 30 s); the claim of a window that went away
 * runs out after it.
 */
export const REFRESH_CLAIM_MS = 45_000;
/** How often a window that waits for another's refresh reads the store. */
export const REFRESH_WAIT_POLL_MS = 150;
/** Refresh requests of one refresh at most: a refused one, then one with a token stored meanwhile. */
const MAX_ROTATIONS = 2;

interface RefreshClaim {
  id: string;
  until: number;
}

function claimOf(value: unknown): RefreshClaim | null {
  const claim = (value as { refresh_claim?: unknown }).refresh_claim;
  if (typeof claim !== 'object' || claim === null) return null;
  const { id, until } = claim as Record<string, unknown>;
  return typeof id === 'string' && typeof until === 'number' ? { id, until } : null;
}

function withoutClaim(value: Session): Session {
  const { refresh_claim: _claim, ...session } = value as Session & { refresh_claim?: unknown };
  return session;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The one way a session is refreshed, for every window and every copy of
 * the program: the stored session is the truth, and a refresh token is
 * presented by one of them at a time. `held` is the caller's copy, which
 * may be older than the store; `rotate` presents a refresh token and gives
 * the new session; `isRefusal` tells a refusal (the token is dead) from a
 * failure that leaves it usable (no answer).
 *
 * - A stored session with another refresh token than `held` and a fresh
 *   access token is the result, with no request: refreshed elsewhere.
 * - Otherwise the window claims the stored record with a compare-and-set
 *   (the one winner of windows that try at once), rotates its token and
 *   replaces the claimed record with the result, again by compare-and-set.
 *   Others wait for that result while the claim runs.
 * - A failed rotation gives the record back unchanged. After a refusal the
 *   store is read once more: a token stored meanwhile is used, else the
 *   refusal is the failure.
 * - The result is not written after a sign-out (in any window) or a
 *   sign-in anew: then "session_signed_out", or the session now stored.
 */
export async function refreshStoredSession(
  held: Session,
  rotate: (refreshToken: string) => Promise<Session>,
  isRefusal: (err: unknown) => boolean,
): Promise<Session> {
  const store = await getAuthStore();
  let rotations = 0;
  let refusal = null as { token: string; error: unknown } | null;
  // The claim this window waits for, and since when.
  let waiting = null as { id: string; since: number } | null;
  for (;;) {
    const value = await store.getLatest<unknown>(SESSION_KEY);
    if (!isSession(value)) throw new Error(SESSION_SIGNED_OUT);
    const stored = withoutClaim(value);
    if (stored.refresh_token !== held.refresh_token && !isAccessTokenExpiring(stored.access_token)) return stored;
    if (refusal && stored.refresh_token === refusal.token) throw refusal.error;

    const now = Date.now();
    const claim = claimOf(value);
    if (claim && claim.until > now) {
      // Another window is rotating this token: wait for its result, as long as a claim may run.
      if (waiting?.id !== claim.id) waiting = { id: claim.id, since: now };
      if (now - waiting.since < REFRESH_CLAIM_MS) {
        await pause(REFRESH_WAIT_POLL_MS);
        continue;
      }
    }
    if (rotations === MAX_ROTATIONS) throw refusal?.error ?? new Error(SESSION_SIGNED_OUT);

    const claimed = { ...stored, refresh_claim: { id: crypto.randomUUID(), until: now + REFRESH_CLAIM_MS } };
    if (!(await store.setIfEquals(SESSION_KEY, value, claimed)).stored) continue; // changed first elsewhere: look again

    rotations += 1;
    let next: Session;
    try {
      next = await rotate(stored.refresh_token);
    } catch (err) {
      // The token stays as it was; a failure to say so only leaves the claim to run out.
      await store.setIfEquals(SESSION_KEY, claimed, stored).catch(() => undefined);
      if (!isRefusal(err)) throw err;
      refusal = { token: stored.refresh_token, error: err };
      continue;
    }
    const saved = await store.setIfEquals(SESSION_KEY, claimed, next);
    if (saved.stored) return next;
    if (!isSession(saved.value)) throw new Error(SESSION_SIGNED_OUT);
    // Signed in anew meanwhile: that session stands. Otherwise the claim ran
    // out and another window took it over: wait for its result.
    if (saved.value.refresh_token !== stored.refresh_token) return withoutClaim(saved.value);
  }
}

/** The stored device row id when it is a non-empty string (not trimmed), else null. */
export async function loadDeviceRowId(): Promise<string | null> {
  const value = await (await getAuthStore()).get<unknown>(DEVICE_ROW_ID_KEY);
  return typeof value === 'string' && value.length > 0 ? value : null;
}

export function saveDeviceRowId(id: string): Promise<void> {
  return setAndSave(DEVICE_ROW_ID_KEY, id);
}

/**
 * The value under a key that must be made only once per installation. A
 * usable stored value (`parse` gives non-null) is returned as it is;
 * otherwise a new one is made and stored with the store's atomic
 * set-if-absent, so that windows asking at the same time all end up with
 * the one value that was stored first. An unusable stored value is removed
 * first.
 */
export async function getOrCreateOnce<T>(
  key: string,
  parse: (stored: unknown) => T | null,
  create: () => { stored: unknown; value: T },
): Promise<T> {
  const store = await getAuthStore();
  const existing = await store.get<unknown>(key);
  const usable = existing === undefined ? null : parse(existing);
  if (usable !== null) return usable;
  if (existing !== undefined) await store.delete(key);
  const made = create();
  const stored = await store.setIfAbsent(key, made.stored);
  if (JSON.stringify(stored) !== JSON.stringify(made.stored)) {
    // Another window stored its value first: that one counts.
    const winner = parse(stored);
    if (winner !== null) return winner;
    await store.set(key, made.stored);
  }
  await store.save();
  return made.value;
}

/**
 * The payload of a JWT (its middle part, base64url without padding, its
 * bytes read as UTF-8 and then as JSON), or null when the token is not three dot-separated parts or the
 * payload does not decode. Never fails; the signature is not examined.
 */
export function decodeJwtPayload(token: string): unknown {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  let text: string;
  try {
    text = utf8ToText(base64UrlToBytes(parts[1]));
  } catch {
    return null;
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * True when the access token must be refreshed: fewer than `marginSeconds`
 * seconds left before its `exp`, or no numeric `exp` to tell.
 */
export function isAccessTokenExpiring(token: string, marginSeconds: number = REFRESH_MARGIN_SECONDS): boolean {
  const exp = tokenExpiry(token);
  if (exp === null) return true;
  const now = Math.floor(Date.now() / 1000);
  return exp - now < marginSeconds;
}
