// The hosted backend's client library, kept in step with the stored
// session: short-lived clients for one operation each, the one long-lived
// client of the `main` window (presence and inbox channels live on it), and
// the refresh of the session before its access token expires. There is one
// refresh path: a throwaway client rotates the token through the store's
// claim (`refreshStoredSession`), at most once at a time per window and
// once at a time for all windows and copies of the program. The shared
// client holds no session of its own: it takes the stored access token for
// every request and never refreshes by itself.

import { createClient, type AuthError, type SupabaseClient } from '@supabase/supabase-js';
import { isAccessTokenExpiring, loadSession, refreshStoredSession, type Session } from './auth-store';
import { FAILED_TO_FETCH, isNetworkOrConfigError, timedFetch } from './network';

export interface BackendConfig {
  url: string;
  anonKey: string;
}

export const SUPABASE_URL_NOT_SET = 'VITE_SUPABASE_URL is not set';
export const SUPABASE_ANON_KEY_NOT_SET = 'VITE_SUPABASE_ANON_KEY is not set';
export const SESSION_REFRESH_FAILED = 'session_refresh_failed';
export const SHARED_CLIENT_MISSING = 'desktop_auth_supabase_not_initialized';

/** A build setting's value; one that the build did not set reads as empty. */
export function buildSetting(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The backend project URL and its publishable key, from the build settings, trimmed. */
export function loadBackendConfig(): BackendConfig {
  const url = buildSetting(import.meta.env.VITE_SUPABASE_URL).trim();
  if (!url) throw new Error(SUPABASE_URL_NOT_SET);
  const anonKey = buildSetting(import.meta.env.VITE_SUPABASE_ANON_KEY).trim();
  if (!anonKey) throw new Error(SUPABASE_ANON_KEY_NOT_SET);
  return { url, anonKey };
}

/** What the client library reports a failure with. */
type LibraryFailure = Pick<AuthError, 'message' | 'status' | 'name'> | null | undefined;

/**
 * The text of a failure the client library reported. A request that got
 * no answer, or that the server answered with a server error (5xx; with
 * `rateLimitIsTransient` also 429), is a network failure and reads so
 * ("Failed to fetch ..."): the session it concerned is still good. Any
 * other failure keeps the library's message, or `fallback` without one.
 */
export function libraryFailureText(error: LibraryFailure, fallback: string, rateLimitIsTransient = false): string {
  const status = typeof error?.status === 'number' ? error.status : 0;
  const retryable = error?.name === 'AuthRetryableFetchError';
  // For a server error the library's message is the text of the response object, not of the answer.
  const message = typeof error?.message === 'string' && !(retryable && status !== 0) ? error.message : '';
  const transient = retryable || status >= 500 || (rateLimitIsTransient && status === 429);
  if (!transient) return (message !== '{}' && message) || fallback;
  if (isNetworkOrConfigError(message)) return message;
  const detail = [status ? `the server answered ${status}` : '', message].filter(Boolean).join(': ');
  return `${FAILED_TO_FETCH} (${detail || 'no answer'})`;
}

/** What a failure thrown (not reported) by the client library reads as: always a network failure. */
function thrownFailureText(err: unknown): string {
  const message = err instanceof Error ? err.message : String(err);
  return isNetworkOrConfigError(message) ? message : `${FAILED_TO_FETCH} (${message})`;
}

/**
 * A client for one operation: its session lives only in its own memory and
 * is never refreshed by it. Release it with `releaseClient` afterwards.
 */
export function createThrowawayClient(): SupabaseClient {
  const config = loadBackendConfig();
  return createClient(config.url, config.anonKey, {
    // A key of its own keeps the library from taking clients for rivals over one stored session.
    auth: {
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storageKey: `zorvu-throwaway-${crypto.randomUUID()}`,
    },
    global: { fetch: timedFetch },
  });
}

/** Ends what a client runs in the background: its timers, listeners and channels. */
export function releaseClient(client: SupabaseClient): void {
  client.auth.dispose().catch((err) => console.warn('[desktop-auth] client release failed:', thrownFailureText(err)));
  client.removeAllChannels().catch((err) => console.warn('[desktop-auth] channel removal failed:', thrownFailureText(err)));
}

/** Runs one operation on a throwaway client and releases it. */
export async function withThrowawayClient<T>(operation: (client: SupabaseClient) => Promise<T>): Promise<T> {
  const client = createThrowawayClient();
  try {
    return await operation(client);
  } finally {
    releaseClient(client);
  }
}

/** The shape of the library's session that the stored record is made of. */
export interface BackendSession {
  access_token: string;
  refresh_token: string;
  user: { id: string; email?: string | null };
}

export function toStoredSession(session: BackendSession): Session {
  return {
    access_token: session.access_token,
    refresh_token: session.refresh_token,
    user: { id: session.user.id, email: session.user.email ?? null },
  };
}

/** A refresh the backend refused (as opposed to one that got no answer). */
class RefreshRefused extends Error {}

async function refreshOn(client: SupabaseClient, refreshToken: string): Promise<Session> {
  let result: Awaited<ReturnType<SupabaseClient['auth']['refreshSession']>>;
  try {
    result = await client.auth.refreshSession({ refresh_token: refreshToken });
  } catch (err) {
    throw new Error(thrownFailureText(err));
  }
  const { data, error } = result;
  if (error || !data.session) {
    const text = libraryFailureText(error, SESSION_REFRESH_FAILED, true);
    throw isNetworkOrConfigError(text) ? new Error(text) : new RefreshRefused(text);
  }
  return toStoredSession(data.session);
}

const rotateOnThrowawayClient = (refreshToken: string) => withThrowawayClient((client) => refreshOn(client, refreshToken));

/**
 * Refreshes the account's session through the store's claim and saves the
 * result (`refreshStoredSession`): the session another window stored
 * meanwhile is used when it is newer and fresh, and a refused refresh
 * reads the store once more before it gives up. A refresh that completes
 * after a sign-out saves nothing.
 */
function refreshAndSave(session: Session): Promise<Session> {
  loadBackendConfig();
  return refreshStoredSession(session, rotateOnThrowawayClient, (err) => err instanceof RefreshRefused);
}

/**
 * Refreshes, saves the new session and returns it. Every call refreshes
 * (used after the web service refused a token), unless another window
 * stored a newer fresh session meanwhile.
 */
export async function refreshSessionViaThrowawayClient(session: Session): Promise<Session> {
  return refreshAndSave(session);
}

let inFlightRefresh: Promise<Session> | null = null;

/**
 * The session, fresh: the given one itself while its access token has 120 s
 * or more left (no store access, no network); otherwise the refreshed and
 * saved session. At most one refresh runs at a time in a window: a call
 * made while one runs gets its outcome, whatever session it was given. A
 * failure is not remembered.
 */
export function ensureFreshSession(session: Session): Promise<Session> {
  if (!isAccessTokenExpiring(session.access_token)) return Promise.resolve(session);
  if (inFlightRefresh) return inFlightRefresh;
  const run = (async () => refreshAndSave(session))().finally(() => {
    if (inFlightRefresh === run) inFlightRefresh = null;
  });
  inFlightRefresh = run;
  return run;
}

// The window's one long-lived client (only `main` makes one), and the
// account it was made for.
let sharedClient: SupabaseClient | null = null;
let sharedClientUserId: string | null = null;
let lastTokenFailure: string | null = null;

export function getSharedClient(): SupabaseClient | null {
  return sharedClient;
}

/** The shared client; fails with "desktop_auth_supabase_not_initialized" when there is none. */
export function requireSharedClient(): SupabaseClient {
  if (!sharedClient) throw new Error(SHARED_CLIENT_MISSING);
  return sharedClient;
}

/**
 * The access token the shared client sends: the stored session's,
 * refreshed first through the one refresh path when it is about to expire.
 * Null (the publishable key) when no session of the client's account is
 * stored. A failed refresh leaves the stored token, logged once per
 * failure text: the popover's own refresh decides what the failure means.
 */
async function sharedClientAccessToken(): Promise<string | null> {
  const stored = await loadSession();
  if (!stored || stored.user.id !== sharedClientUserId) return null;
  try {
    const fresh = await ensureFreshSession(stored);
    lastTokenFailure = null;
    return fresh.access_token;
  } catch (err) {
    const text = thrownFailureText(err);
    if (text !== lastTokenFailure) console.warn('[desktop-auth] shared client token refresh failed:', text);
    lastTokenFailure = text;
    return stored.access_token;
  }
}

/** Gives the realtime connection a new access token; it keeps the one it was given last. */
async function handTokenToRealtime(client: SupabaseClient, token: string | null): Promise<void> {
  if (token !== null && token !== client.realtime.accessTokenValue) await client.realtime.setAuth(token);
}

/**
 * The shared client, made on the first call for the session's account. It
 * holds no session: every request, and its realtime connection, carries
 * the stored access token of that account (refreshed when about to
 * expire, through the one refresh path), so it never presents a refresh
 * token of its own.
 */
export async function ensureSharedClient(session: Session): Promise<SupabaseClient> {
  const config = loadBackendConfig();
  sharedClientUserId = session.user.id;
  if (sharedClient) return sharedClient;
  let created: SupabaseClient | null = null;
  const accessToken = async () => {
    const token = await sharedClientAccessToken();
    if (created && sharedClient === created) await handTokenToRealtime(created, token);
    return token;
  };
  created = createClient(config.url, config.anonKey, { accessToken, global: { fetch: timedFetch } });
  sharedClient = created;
  lastTokenFailure = null;
  return created;
}

/**
 * Opens the client's realtime connection ahead of its first channel. A
 * failure is only logged: the first join meets it again and reports it.
 */
export function openRealtimeConnection(client: SupabaseClient): void {
  try {
    client.realtime.connect();
  } catch (err) {
    console.warn('[desktop-auth] realtime connection not opened:', thrownFailureText(err));
  }
}

/**
 * Forgets the shared client: closes its realtime channels and connection.
 * Does nothing without one. Callers remove the channels they opened first.
 */
export function dropSharedClient(): void {
  const client = sharedClient;
  sharedClient = null;
  sharedClientUserId = null;
  client?.removeAllChannels().catch((err) => console.warn('[desktop-auth] channel removal failed:', thrownFailureText(err)));
}

/**
 * Hands the stored access token to the shared client's realtime
 * connection at once (after a refresh elsewhere), if there is a shared
 * client; a failure is only logged. The session is the one just stored.
 */
export async function syncSharedClientSession(session: Session): Promise<void> {
  const client = sharedClient;
  if (!client) return;
  try {
    if (session.user.id === sharedClientUserId) await handTokenToRealtime(client, session.access_token);
  } catch (err) {
    console.warn('[desktop-auth] sync setSession failed:', thrownFailureText(err));
  }
}
