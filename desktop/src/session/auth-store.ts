// The store file of the account: the session, this installation's identity
// and transfer key, the device row id and the tray-only switch. Each window
// has its own handle; the shell keeps one store per file for the whole
// process, so what one window sets is what the next read anywhere returns.
// Every write is followed by a save. The file holds secrets (the tokens and
// the transfer secret key): nothing here logs or shows a value.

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

// Counts this window's sign-outs, so that a refresh that started before one
// never writes its session back (see saveRefreshedSession).
let signOuts = 0;

/** A mark to hand to saveRefreshedSession: take it before a refresh starts. */
export function signOutMark(): number {
  return signOuts;
}

/**
 * Signs out locally: removes the session and the device row id. The
 * installation id, the transfer key and the tray-only switch stay.
 */
export async function clearSession(): Promise<void> {
  signOuts += 1;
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
 * Saves a session that a refresh produced, unless the store no longer
 * holds the account it was refreshed for. Resolves with the session that is
 * current afterwards:
 * - the refreshed one, saved;
 * - the stored one, unchanged, when it belongs to another account (signed
 *   in while the refresh ran) or expires later than the refreshed one
 *   (another window refreshed after this one);
 * and rejects with "session_signed_out", writing nothing, when the account
 * was signed out in this window since `mark` or the store holds no session.
 */
export async function saveRefreshedSession(next: Session, mark: number): Promise<Session> {
  const stored = signOuts === mark ? await loadSession() : null;
  if (signOuts !== mark || !stored) throw new Error(SESSION_SIGNED_OUT);
  if (stored.user.id !== next.user.id) return stored;
  if ((tokenExpiry(stored.access_token) ?? -Infinity) > (tokenExpiry(next.access_token) ?? -Infinity)) return stored;
  await saveSession(next);
  return next;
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
 * The payload of a JWT (its middle part, base64url without padding, read
 * as JSON), or null when the token is not three dot-separated parts or the
 * payload does not decode. Never fails; the signature is not examined.
 */
export function decodeJwtPayload(token: string): unknown {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  let part = parts[1].replace(/-/g, '+').replace(/_/g, '/');
  if (part.length % 4 !== 0) part += '='.repeat(4 - (part.length % 4));
  let binary: string;
  try {
    binary = atob(part);
  } catch {
    return null;
  }
  try {
    return JSON.parse(binary);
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
