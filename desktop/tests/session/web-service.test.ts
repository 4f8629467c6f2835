// The web service client against a fake fetch: the bearer token of a fresh
// session, the one retry after a 401, failure names and payload checks.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../fake-bridge';
import { authSessionBody, FakeStoreFile, installFakeFetch, json, storedSession, USER, type Route } from './fixtures';

type WebService = typeof import('../../src/session/web-service');
let web: WebService;
let file: FakeStoreFile;

async function openWindow(initial: Record<string, unknown>) {
  vi.resetModules();
  web = await import('../../src/session/web-service');
  file = new FakeStoreFile(initial);
  file.install(installFakeBridge('send'));
}

const session = storedSession(3600, 'rt-1');
beforeEach(() => openWindow({ desktop_session: session }));

const refreshTo = (token: string): Route => () => json(authSessionBody(token));
const bearer = (r: { headers: Record<string, string> }) => r.headers.authorization;

describe('getWebOrigin', () => {
  it.each([
    ['https://web.example', 'https://web.example'],
    ['https://web.example/', 'https://web.example'],
    ['https://web.example//', 'https://web.example/'],
    [' https://web.example', ' https://web.example'],
  ])('%j gives %j', (setting, origin) => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', setting);
    expect(web.getWebOrigin()).toBe(origin);
  });

  it.each(['', ' \n'])('%j is not set', (setting) => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', setting);
    expect(() => web.getWebOrigin()).toThrow('VITE_ZORVU_WEB_ORIGIN is not set');
  });

  it('a missing origin ends a call before anything is sent', async () => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', '');
    const fetch = installFakeFetch({});
    await expect(web.fetchDevices(storedSession(10))).rejects.toThrow('VITE_ZORVU_WEB_ORIGIN is not set');
    expect(fetch.requests).toEqual([]);
  });
});

describe('the call pattern', () => {
  it('sends GET with the bearer token and nothing else', async () => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', 'https://web.example/');
    const fetch = installFakeFetch({ 'GET /api/devices': () => json({ devices: [] }) });
    await expect(web.fetchDevices(session)).resolves.toEqual([]);
    expect(fetch.requests).toHaveLength(1);
    expect(fetch.requests[0].url.href).toBe('https://web.example/api/devices');
    expect(fetch.requests[0].headers).toEqual({ authorization: `Bearer ${session.access_token}` });
    expect(fetch.requests[0].body).toBe('');
  });

  it('refreshes an expiring session first, once for calls started together', async () => {
    const expiring = storedSession(60, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const fetch = installFakeFetch({
      'POST /auth/v1/token': refreshTo('rt-2'),
      'GET /api/devices': () => json({ devices: [] }),
      'GET /api/user/profile': () => json({ profile: { email: USER.email } }),
    });
    await Promise.all([web.fetchProfile(expiring), web.fetchDevices(expiring)]);
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(1);
    const fresh = file.saved.desktop_session as { access_token: string };
    expect(fetch.requests.filter((r) => r.url.pathname.startsWith('/api/')).map(bearer)).toEqual([
      `Bearer ${fresh.access_token}`,
      `Bearer ${fresh.access_token}`,
    ]);
  });

  it('after a 401 refreshes once and sends the request again with the new token', async () => {
    let answers = 0;
    const fetch = installFakeFetch({
      'POST /auth/v1/token': refreshTo('rt-2'),
      'GET /api/devices': () => (answers++ === 0 ? json({ error: 'unauthorized' }, 401) : json({ devices: [{ id: 'd1' }] })),
    });
    await expect(web.fetchDevices(session)).resolves.toEqual([{ id: 'd1' }]);
    const saved = file.saved.desktop_session as { access_token: string; refresh_token: string };
    expect(saved.refresh_token).toBe('rt-2');
    expect(fetch.to('GET /api/devices').map(bearer)).toEqual([`Bearer ${session.access_token}`, `Bearer ${saved.access_token}`]);
  });

  it('a second 401 is the answer: two requests, one refresh', async () => {
    const fetch = installFakeFetch({
      'POST /auth/v1/token': refreshTo('rt-2'),
      'GET /api/devices': () => json({}, 401),
    });
    await expect(web.fetchDevices(session)).rejects.toThrow(/^devices_401$/);
    expect(fetch.to('GET /api/devices')).toHaveLength(2);
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(1);
  });

  it('a refused refresh after a 401 ends the call with its message, without a second request', async () => {
    const fetch = installFakeFetch({
      'POST /auth/v1/token': () => json({ code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found' }, 400),
      'GET /api/user/profile': () => json({}, 401),
    });
    await expect(web.fetchProfile(session)).rejects.toThrow('Invalid Refresh Token: Refresh Token Not Found');
    expect(fetch.to('GET /api/user/profile')).toHaveLength(1);
  });

  it('no answer is a network failure', async () => {
    installFakeFetch({});
    await expect(web.fetchTransfers(session)).rejects.toThrow('Failed to fetch (Load failed)');
  });
});

describe('failures', () => {
  it.each([
    ['an empty body', 503, '', 'transfers_503'],
    ['an HTML body', 503, '<html>down</html>', 'transfers_503'],
    ['JSON null', 500, 'null', 'transfers_500'],
    ['an error text', 403, '{"error":"not_allowed","message":"Nope."}', 'not_allowed'],
    ['an empty error text', 400, '{"error":""}', ''],
    ['an error of null', 400, '{"error":null}', 'transfers_400'],
    ['a message only', 400, '{"message":"Bad."}', 'transfers_400'],
    ['an error that is not a string', 400, '{"error":{"code":7}}', '{"code":7}'],
  ])('%s (%i)', async (_name, status, body, message) => {
    installFakeFetch({ 'GET /api/transfers': () => new Response(body, { status }) });
    const failure = await web.fetchTransfers(session).catch((err: Error) => err);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(message);
  });
});

describe('payloads', () => {
  it.each(['not json', 'null', '5', '"text"', '[]', '{}'])('a success body %j', async (body) => {
    installFakeFetch({
      'GET /api/user/profile': () => new Response(body),
      'GET /api/devices': () => new Response(body),
      'GET /api/transfers': () => new Response(body),
    });
    await expect(web.fetchProfile(session)).resolves.toBeNull();
    await expect(web.fetchDevices(session)).rejects.toThrow('invalid_devices_payload');
    await expect(web.fetchTransfers(session)).rejects.toThrow('invalid_transfers_payload');
  });

  it('hands the profile and the lists on as received', async () => {
    const device = { id: 'd1', name: 'Phone', type: 'mobile', platform: 'ios', last_seen: '2030-01-01T00:00:00Z', is_active: true, public_key: null, extra: 1 };
    installFakeFetch({
      'GET /api/user/profile': () => json({ profile: { email: 'ada@example.org', plan: 'x' } }),
      'GET /api/devices': () => json({ devices: [device] }),
      'GET /api/transfers': () => json({ transfers: [{ id: 't1' }] }),
    });
    await expect(web.fetchProfile(session)).resolves.toEqual({ email: 'ada@example.org', plan: 'x' });
    await expect(web.fetchDevices(session)).resolves.toEqual([device]);
    await expect(web.fetchTransfers(session)).resolves.toEqual([{ id: 't1' }]);
  });

  it('a profile of null is none', async () => {
    installFakeFetch({ 'GET /api/user/profile': () => json({ profile: null }) });
    await expect(web.fetchProfile(session)).resolves.toBeNull();
  });

  it.each([
    [undefined, 'limit=80&offset=0'],
    [{}, 'limit=80&offset=0'],
    [{ limit: 20, offset: 40 }, 'limit=20&offset=40'],
    [{ limit: 0 }, 'limit=0&offset=0'],
  ])('fetchTransfers with %j asks for %s', async (page, query) => {
    const fetch = installFakeFetch({ 'GET /api/transfers': () => json({ transfers: [] }) });
    await web.fetchTransfers(session, page);
    expect(fetch.requests[0].url.search).toBe(`?${query}`);
  });
});
