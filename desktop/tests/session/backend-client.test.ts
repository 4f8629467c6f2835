// The refresh of the session and the backend clients, with the real client
// library against a fake fetch that answers like the backend's auth API.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import {
  authSessionBody,
  deferred,
  FakeStoreFile,
  installFakeFetch,
  json,
  storedSession,
  USER,
  type Route,
} from './fixtures';

type Client = typeof import('../../src/session/backend-client');
type AuthStore = typeof import('../../src/session/auth-store');
type Session = import('../../src/session/auth-store').Session;
let client: Client;
let store: AuthStore;
let bridge: FakeBridge;
let file: FakeStoreFile;

async function openWindow(initial: Record<string, unknown> = {}) {
  vi.resetModules();
  client = await import('../../src/session/backend-client');
  store = await import('../../src/session/auth-store');
  file = new FakeStoreFile(initial);
  bridge = file.install(installFakeBridge('main'));
}

/** A refresh route that rotates "rt-<n>" to "rt-<n+1>". */
const rotate: Route = async (request) => {
  const presented = JSON.parse(request.body).refresh_token as string;
  return json(authSessionBody(`rt-${Number(presented.split('-')[1]) + 1}`));
};

const refusal = (message: string, code = 'refresh_token_already_used'): Route => () => json({ code, message }, 400);

beforeEach(() => openWindow());

afterEach(() => {
  client.dropSharedClient();
});

const presentedTokens = (requests: { body: string }[]) => requests.map((r) => JSON.parse(r.body).refresh_token);

describe('loadBackendConfig', () => {
  it.each([
    ['', '', 'VITE_SUPABASE_URL is not set'],
    [' \t', 'key', 'VITE_SUPABASE_URL is not set'],
    ['https://backend.example', '  ', 'VITE_SUPABASE_ANON_KEY is not set'],
  ])('url %j and key %j: %s', (url, key, message) => {
    vi.stubEnv('VITE_SUPABASE_URL', url);
    vi.stubEnv('VITE_SUPABASE_ANON_KEY', key);
    expect(() => client.loadBackendConfig()).toThrow(message);
  });

  it('trims both settings', () => {
    vi.stubEnv('VITE_SUPABASE_URL', ' https://backend.example\n');
    vi.stubEnv('VITE_SUPABASE_ANON_KEY', ' sb_publishable_k ');
    expect(client.loadBackendConfig()).toEqual({ url: 'https://backend.example', anonKey: 'sb_publishable_k' });
  });
});

describe('libraryFailureText', () => {
  const retryable = (message: string, status: number) => ({ name: 'AuthRetryableFetchError', message, status });
  const api = (message: string, status: number) => ({ name: 'AuthApiError', message, status });
  it.each([
    ['no answer', retryable('Failed to fetch (Load failed)', 0), false, 'Failed to fetch (Load failed)'],
    ['a server error (the library says "{}")', retryable('{}', 503), false, 'Failed to fetch (the server answered 503)'],
    ['a 500 with a message', api('Database error', 500), false, 'Failed to fetch (the server answered 500: Database error)'],
    ['a rate limit, for a refresh', api('Request rate limit reached', 429), true, 'Failed to fetch (the server answered 429: Request rate limit reached)'],
    ['a rate limit, for a sign-in', api('Request rate limit reached', 429), false, 'Request rate limit reached'],
    ['a refusal', api('Invalid Refresh Token: Already Used', 400), true, 'Invalid Refresh Token: Already Used'],
    ['a refusal without a message', api('{}', 400), true, 'fallback'],
    ['no error at all', null, true, 'fallback'],
  ])('%s', (_name, error, rateLimitIsTransient, text) => {
    expect(client.libraryFailureText(error, 'fallback', rateLimitIsTransient)).toBe(text);
  });
});

describe('ensureFreshSession', () => {
  it('gives a session with 120 s or more left back as it is, without store or network', async () => {
    const fetch = installFakeFetch({});
    const session = storedSession(120);
    await expect(client.ensureFreshSession(session)).resolves.toBe(session);
    expect(fetch.requests).toEqual([]);
    expect(bridge.calls).toEqual([]);
  });

  it('refreshes an expiring session once for every caller, and saves it once', async () => {
    const expiring = storedSession(119, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const fetch = installFakeFetch({ 'POST /auth/v1/token': rotate });
    const other = storedSession(10, 'rt-7');
    const results = await Promise.all([
      client.ensureFreshSession(expiring),
      client.ensureFreshSession(expiring),
      client.ensureFreshSession(other),
    ]);
    expect(presentedTokens(fetch.to('POST /auth/v1/token'))).toEqual(['rt-1']);
    expect(results[0]).toMatchObject({ refresh_token: 'rt-2', user: USER });
    expect(results[1]).toBe(results[0]);
    expect(results[2]).toBe(results[0]);
    expect(file.saves).toBe(2); // the claim, then the refreshed session
    expect(file.saved.desktop_session).toEqual(results[0]);
  });

  it('does not remember a failure: the next call refreshes again', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const fetch = installFakeFetch({ 'POST /auth/v1/token': refusal('Invalid Refresh Token: Refresh Token Not Found', 'refresh_token_not_found') });
    await expect(client.ensureFreshSession(expiring)).rejects.toThrow('Invalid Refresh Token: Refresh Token Not Found');
    fetch.routes['POST /auth/v1/token'] = rotate;
    await expect(client.ensureFreshSession(expiring)).resolves.toMatchObject({ refresh_token: 'rt-2' });
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(2);
  });

  it('a refusal without a message is "session_refresh_failed", and the store stays as it was', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    installFakeFetch({ 'POST /auth/v1/token': () => json({}, 400) });
    await expect(client.ensureFreshSession(expiring)).rejects.toThrow(/^session_refresh_failed$/);
    expect(file.saved.desktop_session).toEqual(expiring);
    expect(file.values.get('desktop_session')).toEqual(expiring);
  });

  it.each([
    ['a server error', () => new Response('<html>bad gateway</html>', { status: 502 }), 'Failed to fetch (the server answered 502)'],
    ['a rate limit', () => json({ code: 'over_request_rate_limit', message: 'Request rate limit reached' }, 429), 'Failed to fetch (the server answered 429: Request rate limit reached)'],
    ['no answer', () => Promise.reject(new TypeError('Load failed')), 'Failed to fetch (Load failed)'],
  ])('%s is a network failure, so the caller keeps the session', async (_name, answer, message) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined); // the library logs each lost request
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    installFakeFetch({ 'POST /auth/v1/token': answer as Route });
    const { isNetworkOrConfigError } = await import('../../src/session/network');
    const outcome = client.ensureFreshSession(expiring).catch((err: Error) => err.message);
    // The library retries server errors and lost requests for up to 30 s.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await outcome).toBe(message);
    expect(isNetworkOrConfigError(message)).toBe(true);
    expect(file.values.get('desktop_session')).toEqual(expiring);
  });

  it('uses what another window refreshed meanwhile instead of presenting a used token', async () => {
    const mine = storedSession(30, 'rt-1');
    const theirs = storedSession(3600, 'rt-2');
    await openWindow({ desktop_session: theirs });
    const fetch = installFakeFetch({ 'POST /auth/v1/token': rotate });
    await expect(client.ensureFreshSession(mine)).resolves.toEqual(theirs);
    expect(fetch.requests).toEqual([]);
  });

  it('refreshes with the stored refresh token when the stored session is newer but expiring too', async () => {
    await openWindow({ desktop_session: storedSession(20, 'rt-5') });
    const fetch = installFakeFetch({ 'POST /auth/v1/token': rotate });
    await expect(client.ensureFreshSession(storedSession(10, 'rt-4'))).resolves.toMatchObject({ refresh_token: 'rt-6' });
    expect(presentedTokens(fetch.requests)).toEqual(['rt-5']);
  });

  it('a refresh that lost a rotation race reads the store again and takes the winner', async () => {
    const expiring = storedSession(30, 'rt-1');
    const winner = storedSession(3600, 'rt-2');
    await openWindow({ desktop_session: expiring });
    installFakeFetch({
      'POST /auth/v1/token': () => {
        file.values.set('desktop_session', winner); // another window saved its refresh first
        return json({ code: 'refresh_token_already_used', message: 'Invalid Refresh Token: Already Used' }, 400);
      },
    });
    await expect(client.ensureFreshSession(expiring)).resolves.toEqual(winner);
  });

  it('a lost race whose winner is expiring already refreshes once more with its token', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const fetch = installFakeFetch({
      'POST /auth/v1/token': (request) => {
        if (JSON.parse(request.body).refresh_token === 'rt-1') {
          file.values.set('desktop_session', storedSession(5, 'rt-2'));
          return json({ message: 'Invalid Refresh Token: Already Used' }, 400);
        }
        return rotate(request);
      },
    });
    await expect(client.ensureFreshSession(expiring)).resolves.toMatchObject({ refresh_token: 'rt-3' });
    expect(presentedTokens(fetch.requests)).toEqual(['rt-1', 'rt-2']);
  });

  it('a refusal with nothing newer stored is the failure', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    installFakeFetch({ 'POST /auth/v1/token': refusal('Invalid Refresh Token: Already Used') });
    await expect(client.ensureFreshSession(expiring)).rejects.toThrow('Invalid Refresh Token: Already Used');
  });

  it('a refresh that completes after a sign-out saves nothing', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const answer = deferred<Response>();
    const fetch = installFakeFetch({ 'POST /auth/v1/token': () => answer.promise });
    const outcome = client.ensureFreshSession(expiring).catch((err: Error) => err.message);
    await vi.waitFor(() => expect(fetch.requests).toHaveLength(1));
    await store.clearSession();
    answer.resolve(json(authSessionBody('rt-2')));
    expect(await outcome).toBe('session_signed_out');
    expect(file.values.has('desktop_session')).toBe(false);
    expect(file.saved).not.toHaveProperty('desktop_session');
  });

  it('fails at once when no session is stored any more (signed out in another window)', async () => {
    const fetch = installFakeFetch({ 'POST /auth/v1/token': rotate });
    await expect(client.ensureFreshSession(storedSession(30, 'rt-1'))).rejects.toThrow('session_signed_out');
    expect(fetch.requests).toEqual([]);
  });

  it('reports a missing setting before anything else', async () => {
    vi.stubEnv('VITE_SUPABASE_URL', '');
    const fetch = installFakeFetch({});
    await expect(client.ensureFreshSession(storedSession(30))).rejects.toThrow('VITE_SUPABASE_URL is not set');
    expect(fetch.requests).toEqual([]);
  });
});

describe('refreshSessionViaThrowawayClient', () => {
  it('refreshes on every call and saves each result', async () => {
    await openWindow({ desktop_session: storedSession(3600, 'rt-1') });
    const fetch = installFakeFetch({ 'POST /auth/v1/token': rotate });
    const first = await client.refreshSessionViaThrowawayClient(storedSession(3600, 'rt-1'));
    const second = await client.refreshSessionViaThrowawayClient(first);
    expect(presentedTokens(fetch.requests)).toEqual(['rt-1', 'rt-2']);
    expect(file.saved.desktop_session).toEqual(second);
  });
});

describe('shared client', () => {
  /** What the shared client sent as its Bearer token, request by request. */
  const bearers = (requests: { headers: Record<string, string> }[]) => requests.map((r) => r.headers.authorization);
  const devicesRoute: Route = () => json([]);

  it('requireSharedClient fails before ensureSharedClient and after dropSharedClient', async () => {
    expect(() => client.requireSharedClient()).toThrow('desktop_auth_supabase_not_initialized');
    const session = storedSession(3600, 'rt-1');
    await openWindow({ desktop_session: session });
    const shared = await client.ensureSharedClient(session);
    expect(client.requireSharedClient()).toBe(shared);
    expect(client.getSharedClient()).toBe(shared);
    client.dropSharedClient();
    expect(client.getSharedClient()).toBeNull();
    expect(() => client.requireSharedClient()).toThrow('desktop_auth_supabase_not_initialized');
    client.dropSharedClient();
  });

  it('is made once, and every request carries the access token stored at that moment', async () => {
    const session = storedSession(3600, 'rt-1');
    await openWindow({ desktop_session: session });
    const fetch = installFakeFetch({ 'GET /rest/v1/devices': devicesRoute });
    const first = await client.ensureSharedClient(session);
    expect(await client.ensureSharedClient(session)).toBe(first);
    await first.from('devices').select('id');
    const newer = storedSession(3600, 'rt-2');
    await store.saveSession(newer); // refreshed in another window
    await first.from('devices').select('id');
    expect(bearers(fetch.to('GET /rest/v1/devices'))).toEqual([`Bearer ${session.access_token}`, `Bearer ${newer.access_token}`]);
    expect(fetch.to('POST /auth/v1/token')).toEqual([]);
    expect(fetch.to('GET /auth/v1/user')).toEqual([]);
  });

  it('never refreshes by itself: a token about to expire is refreshed through the one refresh path, once', async () => {
    vi.useFakeTimers();
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    const session = storedSession(200, 'rt-1');
    await openWindow({ desktop_session: session });
    const fetch = installFakeFetch({ 'GET /rest/v1/devices': devicesRoute, 'POST /auth/v1/token': rotate });
    const shared = await client.ensureSharedClient(session);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(fetch.to('POST /auth/v1/token')).toEqual([]);

    await Promise.all([shared.from('devices').select('id'), shared.from('devices').select('id')]);
    expect(presentedTokens(fetch.to('POST /auth/v1/token'))).toEqual(['rt-1']);
    const fresh = file.saved.desktop_session as Session;
    expect(fresh).toMatchObject({ refresh_token: 'rt-2' });
    expect(bearers(fetch.to('GET /rest/v1/devices'))).toEqual([`Bearer ${fresh.access_token}`, `Bearer ${fresh.access_token}`]);
    expect(shared.realtime.accessTokenValue).toBe(fresh.access_token);
  });

  it('sends the publishable key, and refreshes nothing, once no session of its account is stored', async () => {
    const session = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: session });
    const fetch = installFakeFetch({ 'GET /rest/v1/devices': devicesRoute, 'POST /auth/v1/token': rotate });
    const shared = await client.ensureSharedClient(session);
    await store.clearSession();
    await shared.from('devices').select('id');
    await store.saveSession(storedSession(3600, 'rt-b', { id: 'user-2', email: 'bo@example.org' }));
    await shared.from('devices').select('id');
    const anonKey = client.loadBackendConfig().anonKey;
    expect(bearers(fetch.to('GET /rest/v1/devices'))).toEqual([`Bearer ${anonKey}`, `Bearer ${anonKey}`]);
    expect(fetch.to('POST /auth/v1/token')).toEqual([]);
  });

  it('ensureFreshSession refreshes through a throwaway client, and the shared client then sends the new token', async () => {
    const session = storedSession(3600, 'rt-1');
    await openWindow({ desktop_session: session });
    const fetch = installFakeFetch({ 'GET /rest/v1/devices': devicesRoute, 'POST /auth/v1/token': rotate });
    const shared = await client.ensureSharedClient(session);
    const fresh = await client.ensureFreshSession(storedSession(30, 'rt-1'));
    expect(fresh.refresh_token).toBe('rt-2');
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(1);
    await shared.from('devices').select('id');
    expect(bearers(fetch.to('GET /rest/v1/devices'))).toEqual([`Bearer ${fresh.access_token}`]);
    expect(file.saved.desktop_session).toEqual(fresh);
  });

  it('dropping it closes its channels and connection', async () => {
    const session = storedSession(3600, 'rt-1');
    await openWindow({ desktop_session: session });
    const shared = await client.ensureSharedClient(session);
    const removeAll = vi.spyOn(shared, 'removeAllChannels');
    client.dropSharedClient();
    expect(removeAll).toHaveBeenCalledOnce();
  });

  it('syncSharedClientSession does nothing without a shared client', async () => {
    const fetch = installFakeFetch({});
    await client.syncSharedClientSession(storedSession(3600));
    expect(fetch.requests).toEqual([]);
  });

  it('syncSharedClientSession hands the new token to the realtime connection, and only warns on a failure', async () => {
    const session = storedSession(3600, 'rt-1');
    await openWindow({ desktop_session: session });
    const shared = await client.ensureSharedClient(session);
    const renewed = storedSession(3600, 'rt-9');
    await client.syncSharedClientSession(renewed);
    expect(shared.realtime.accessTokenValue).toBe(renewed.access_token);

    vi.spyOn(shared.realtime, 'setAuth').mockRejectedValue(new Error('socket closed'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(client.syncSharedClientSession(storedSession(3600, 'rt-10'))).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('[desktop-auth] sync setSession failed:', 'Failed to fetch (socket closed)');
  });
});
