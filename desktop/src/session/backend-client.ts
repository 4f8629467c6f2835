// The hosted backend's client library, kept in step with the stored
// session: short-lived clients for one operation each, the one long-lived
// client of the `main` window (presence and inbox channels live on it), and
// the refresh of the session before its access token expires, at most one
// at a time per window.

import { createClient, type AuthError, type SupabaseClient } from '@supabase/supabase-js';
import {
  isAccessTokenExpiring,
  loadSession,
  saveRefreshedSession,
  SESSION_SIGNED_OUT,
  signOutMark,
  type Session,
} from './auth-store';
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

function newClient(config: BackendConfig, autoRefreshToken: boolean, storageKey: string): SupabaseClient {
  return createClient(config.url, config.anonKey, {
    auth: { persistSession: false, autoRefreshToken, detectSessionInUrl: false, storageKey },
    global: { fetch: timedFetch },
  });
}

/**
 * A client for one operation: its session lives only in its own memory and
 * is never refreshed by it. Release it with `releaseClient` afterwards.
 */
export function createThrowawayClient(): SupabaseClient {
  // A key of its own keeps the library from taking clients for rivals over one stored session.
  return newClient(loadBackendConfig(), false, `zorvu-throwaway-${crypto.randomUUID()}`);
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

type Refresh = (refreshToken: string) => Promise<Session>;

const refreshOnThrowawayClient: Refresh = (refreshToken) =>
  withThrowawayClient((client) => refreshOn(client, refreshToken));

/**
 * Refreshes the account's session and saves the result. The store is the
 * truth: another window may have refreshed (and so rotated the refresh
 * token) since the caller read its copy. So the stored session is used
 * when it is newer and still fresh, its refresh token is the one
 * presented, and a refused refresh reads the store once more before it
 * gives up. A refresh that completes after a sign-out saves nothing.
 */
async function refreshAndSave(session: Session, refresh: Refresh): Promise<Session> {
  const mark = signOutMark();
  const stored = await loadSession();
  if (!stored) throw new Error(SESSION_SIGNED_OUT);
  if (stored.refresh_token !== session.refresh_token && !isAccessTokenExpiring(stored.access_token)) return stored;
  try {
    return await saveRefreshedSession(await refresh(stored.refresh_token), mark);
  } catch (err) {
    if (!(err instanceof RefreshRefused)) throw err;
    // Lost a race with another window's refresh? Then the store holds its result.
    const after = await loadSession();
    if (!after || after.refresh_token === stored.refresh_token) throw err;
    if (!isAccessTokenExpiring(after.access_token)) return after;
    return saveRefreshedSession(await refresh(after.refresh_token), mark);
  }
}

/**
 * Refreshes through a throwaway client, saves the new session and returns
 * it. Every call refreshes (used after the web service refused a token).
 */
export async function refreshSessionViaThrowawayClient(session: Session): Promise<Session> {
  loadBackendConfig();
  return refreshAndSave(session, refreshOnThrowawayClient);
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
  const client = sharedClient;
  const refresh: Refresh = client ? (token) => refreshOn(client, token) : refreshOnThrowawayClient;
  const run = (async () => {
    if (!client) loadBackendConfig();
    return refreshAndSave(session, refresh);
  })().finally(() => {
    if (inFlightRefresh === run) inFlightRefresh = null;
  });
  inFlightRefresh = run;
  return run;
}

// The window's one long-lived client (only `main` makes one).
let sharedClient: SupabaseClient | null = null;
let authStateSubscription: { unsubscribe(): void } | null = null;
// The sign-out mark the shared client's automatic saves are checked against.
let sharedClientMark = 0;

export function getSharedClient(): SupabaseClient | null {
  return sharedClient;
}

/** The shared client; fails with "desktop_auth_supabase_not_initialized" when there is none. */
export function requireSharedClient(): SupabaseClient {
  if (!sharedClient) throw new Error(SHARED_CLIENT_MISSING);
  return sharedClient;
}

function setSessionFailure(error: LibraryFailure): string {
  return libraryFailureText(error, SESSION_REFRESH_FAILED, true);
}

/**
 * The shared client, made on the first call, given the session's tokens on
 * every call. It refreshes its session by itself before the access token
 * expires, also while the window is hidden, and saves every session it
 * gets (unless the account was signed out meanwhile).
 */
export async function ensureSharedClient(session: Session): Promise<SupabaseClient> {
  const config = loadBackendConfig();
  sharedClientMark = signOutMark();
  let client = sharedClient;
  if (!client) {
    const created = newClient(config, true, 'zorvu-shared-auth');
    const { data } = created.auth.onAuthStateChange((event, changed) => {
      if ((event === 'TOKEN_REFRESHED' || event === 'SIGNED_IN') && changed) {
        saveRefreshedSession(toStoredSession(changed), sharedClientMark).catch(() => undefined);
      }
    });
    sharedClient = client = created;
    authStateSubscription = data.subscription;
    // The library refreshes only while the page is visible, and the popover
    // is hidden most of the time: run its refresh timer regardless.
    await created.auth.initialize();
    if (sharedClient === created) await created.auth.startAutoRefresh();
  }
  const { error } = await client.auth.setSession({
    access_token: session.access_token,
    refresh_token: session.refresh_token,
  });
  if (error) throw new Error(setSessionFailure(error));
  return client;
}

/**
 * Forgets the shared client: ends its auth-state subscription, stops its
 * automatic refresh and closes its realtime channels and connection. Does
 * nothing without one. Callers remove the channels they opened first.
 */
export function dropSharedClient(): void {
  authStateSubscription?.unsubscribe();
  authStateSubscription = null;
  const client = sharedClient;
  sharedClient = null;
  if (client) releaseClient(client);
}

/** Hands the session's tokens to the shared client, if there is one; a failure is only logged. */
export async function syncSharedClientSession(session: Session): Promise<void> {
  const client = sharedClient;
  if (!client) return;
  sharedClientMark = signOutMark();
  let failure: string | null = null;
  try {
    const { error } = await client.auth.setSession({
      access_token: session.access_token,
      refresh_token: session.refresh_token,
    });
    if (error) failure = setSessionFailure(error);
  } catch (err) {
    failure = thrownFailureText(err);
  }
  if (failure !== null) console.warn('[desktop-auth] sync setSession failed:', failure);
}
