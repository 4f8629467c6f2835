// The pairing requests to the web service: the channel start in both modes
// and the status request with the poll secret.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  beginPairing,
  channelIdFromStart,
  fetchPairingStatus,
  newPollSecret,
  pairingQrPayload,
  pairingStatusErrorText,
  pollIntervalFor,
  type FailedPairingStatus,
} from '../../src/pairing/pairing-channel';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { authSessionBody, FakeStoreFile, installFakeFetch, json, storedSession, type Route } from '../session/fixtures';

const ORIGIN = 'https://web.example';
const CHANNEL = '0b6f3c1e-8a42-4d7e-9c1f-2a3b4c5d6e7f';
const INSTALLATION_ID = '0123456789abcdef0123456789abcdef';

let bridge: FakeBridge;
let file: FakeStoreFile;

function signedOut(initial: Record<string, unknown> = { desktop_installation_id: INSTALLATION_ID }) {
  file = new FakeStoreFile(initial);
  bridge = file.install(installFakeBridge('qr-pairing')).handle('get_device_info', () => ({
    name: ' zorvu-pc \n',
    platform: 'linux',
    version: '6.1',
  }));
}

beforeEach(() => {
  vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', `${ORIGIN}/`);
  signedOut();
});

const started: Route = () => json({ channel_id: CHANNEL, mode: 'x', expires_at: 'later' });
const refreshTo = (token: string): Route => () => json(authSessionBody(token));
const bearer = (r: { headers: Record<string, string> }) => r.headers.authorization;

describe('poll secret and QR payload', () => {
  it('makes a new 64-digit lower-case hex secret each time', () => {
    const a = newPollSecret();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(newPollSecret()).not.toBe(a);
  });

  it.each([
    [CHANNEL, `zorvu://p?c=${CHANNEL}`],
    ["a b/c?d&e=f#é!~*'()-_.", "zorvu://p?c=a%20b%2Fc%3Fd%26e%3Df%23%C3%A9!~*'()-_."],
  ])('%j', (channelId, payload) => {
    expect(pairingQrPayload(channelId)).toBe(payload);
  });

  it('polls every 3 s when adding a device and every 30 s for a sign-in', () => {
    expect(pollIntervalFor('add_device')).toBe(3000);
    expect(pollIntervalFor('desktop_auth')).toBe(30000);
  });
});

describe('channelIdFromStart', () => {
  it.each([
    [200, { channel_id: 'any text' }, 'any text'],
    [201, { channel_id: CHANNEL, message: 'ignored' }, CHANNEL],
  ])('%i %j gives the channel id', (status, body, id) => {
    expect(channelIdFromStart(new Response(null, { status }), body)).toBe(id);
  });

  it.each([
    ['a 2xx reply without an id', 200, {}, 'pairing_channel_start_failed_200'],
    ['an empty id', 201, { channel_id: '' }, 'pairing_channel_start_failed_201'],
    ['an id that is not a string', 200, { channel_id: 7 }, 'pairing_channel_start_failed_200'],
    ['a refusal with a message', 401, { message: 'jwt expired', error: 'unauthorized' }, 'jwt expired'],
    ['an empty message wins over the error', 401, { message: '', error: 'unauthorized' }, ''],
    ['a message that is not a string', 400, { message: 5, error: 'invalid_body' }, 'invalid_body'],
    ['an id with a failing status', 500, { channel_id: CHANNEL }, 'pairing_channel_start_failed_500'],
    ['a JSON null body', 502, null, 'pairing_channel_start_failed_502'],
    ['a JSON array body', 200, [CHANNEL], 'pairing_channel_start_failed_200'],
  ])('%s fails with %j', (_name, status, body, text) => {
    expect(() => channelIdFromStart(new Response(null, { status }), body)).toThrow(new Error(text));
  });
});

describe('beginPairing', () => {
  it('signed in: adds a device with the stored access token, the device name and a new secret', async () => {
    const session = storedSession(3600);
    file.values.set('desktop_session', session);
    const fetch = installFakeFetch({ 'POST /api/pairing/channel/start': started });
    const start = await beginPairing();

    expect(fetch.requests).toHaveLength(1);
    const [request] = fetch.requests;
    expect(request.url.href).toBe(`${ORIGIN}/api/pairing/channel/start`);
    expect(request.method).toBe('POST');
    expect(request.headers).toEqual({ 'content-type': 'application/json', authorization: `Bearer ${session.access_token}` });
    expect(request.body).toBe(
      `{"installation_id":"${INSTALLATION_ID}","poll_secret":"${start.pollSecret}","device_name":"zorvu-pc","device_type":"desktop"}`,
    );
    expect(start).toEqual({ mode: 'add_device', channelId: CHANNEL, pollSecret: start.pollSecret, qrPayload: `zorvu://p?c=${CHANNEL}` });
    expect(start.pollSecret).toMatch(/^[0-9a-f]{64}$/);
  });

  it('signed out: opens a sign-in channel with the installation id and the secret only', async () => {
    const fetch = installFakeFetch({ 'POST /api/pairing/channel/start': started });
    const first = await beginPairing();
    const second = await beginPairing();

    const [request] = fetch.requests;
    expect(request.headers).toEqual({ 'content-type': 'application/json' });
    expect(request.body).toBe(`{"installation_id":"${INSTALLATION_ID}","poll_secret":"${first.pollSecret}"}`);
    expect(first.mode).toBe('desktop_auth');
    expect(second.pollSecret).not.toBe(first.pollSecret);
    expect(bridge.callsOf('get_device_info')).toEqual([]);
  });

  it('makes and saves the installation id when there is none; names the desktop "Desktop" without device info', async () => {
    signedOut({ desktop_session: storedSession(3600) });
    bridge.handle('get_device_info', () => {
      throw 'command get_device_info not found';
    });
    const fetch = installFakeFetch({ 'POST /api/pairing/channel/start': started });
    await beginPairing();
    const body = JSON.parse(fetch.requests[0].body);
    expect(body.installation_id).toMatch(/^[0-9a-f]{32}$/);
    expect(file.saved.desktop_installation_id).toBe(body.installation_id);
    expect(body.device_name).toBe('Desktop');
  });

  it.each([
    ['a token refused again after the refresh', () => json({ error: 'unauthorized' }, 401), 'unauthorized'],
    ['a reply that is not JSON, even with 200', () => new Response('<html>', { status: 200 }), /JSON/],
    ['no answer', () => Promise.reject(new TypeError('Load failed')), /Failed to fetch/],
  ])('fails on %s', async (_name, route, text) => {
    file.values.set('desktop_session', storedSession(3600));
    installFakeFetch({ 'POST /api/pairing/channel/start': route as Route, 'POST /auth/v1/token': refreshTo('rt-2') });
    await expect(beginPairing()).rejects.toThrow(text);
  });

  it('an expiring token is refreshed first: the start carries the new one and is sent once', async () => {
    file.values.set('desktop_session', storedSession(-600, 'rt-1'));
    const fetch = installFakeFetch({ 'POST /auth/v1/token': refreshTo('rt-2'), 'POST /api/pairing/channel/start': started });
    await expect(beginPairing()).resolves.toMatchObject({ mode: 'add_device', channelId: CHANNEL });

    const saved = file.saved.desktop_session as { access_token: string; refresh_token: string };
    expect(saved.refresh_token).toBe('rt-2');
    expect(fetch.requests.map((r) => r.url.pathname)).toEqual(['/auth/v1/token', '/api/pairing/channel/start']);
    expect(fetch.to('POST /api/pairing/channel/start').map(bearer)).toEqual([`Bearer ${saved.access_token}`]);
  });

  it('a token the service refuses (401) is refreshed once and the same start sent again with the new one', async () => {
    const session = storedSession(3600, 'rt-1');
    file.values.set('desktop_session', session);
    let answers = 0;
    const fetch = installFakeFetch({
      'POST /auth/v1/token': refreshTo('rt-2'),
      'POST /api/pairing/channel/start': (r) => (answers++ === 0 ? json({ error: 'unauthorized' }, 401) : started(r)),
    });
    const start = await beginPairing();

    const saved = file.saved.desktop_session as { access_token: string; refresh_token: string };
    expect(saved.refresh_token).toBe('rt-2');
    const starts = fetch.to('POST /api/pairing/channel/start');
    expect(starts.map(bearer)).toEqual([`Bearer ${session.access_token}`, `Bearer ${saved.access_token}`]);
    expect(starts[1].body).toBe(starts[0].body);
    expect(JSON.parse(starts[1].body).poll_secret).toBe(start.pollSecret);
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(1);
  });

  it('a refused refresh fails the start with its message, without another start', async () => {
    file.values.set('desktop_session', storedSession(3600, 'rt-1'));
    const fetch = installFakeFetch({
      'POST /auth/v1/token': () => json({ code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found' }, 400),
      'POST /api/pairing/channel/start': () => json({ error: 'unauthorized' }, 401),
    });
    await expect(beginPairing()).rejects.toThrow('Invalid Refresh Token: Refresh Token Not Found');
    expect(fetch.to('POST /api/pairing/channel/start')).toHaveLength(1);
  });

  it('fails before any request without the origin setting, or when the store fails', async () => {
    const fetch = installFakeFetch({ 'POST /api/pairing/channel/start': started });
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', ' ');
    await expect(beginPairing()).rejects.toThrow('VITE_ZORVU_WEB_ORIGIN is not set');
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', ORIGIN);
    file.failures.get = 'store file unreadable';
    await expect(beginPairing()).rejects.toBe('store file unreadable');
    expect(fetch.requests).toEqual([]);
  });
});

describe('fetchPairingStatus', () => {
  const secret = 'ab'.repeat(32);

  it('sends the channel id in the query and the secret in X-Pair-Secret, nothing else', async () => {
    const fetch = installFakeFetch({ 'GET /api/pairing/channel/status': () => json({ status: 'waiting', expires_at: 'x' }) });
    const result = await fetchPairingStatus(ORIGIN, 'id with&odd=chars', secret);
    const [request] = fetch.requests;
    expect(request.url.href).toBe(`${ORIGIN}/api/pairing/channel/status?channel_id=id%20with%26odd%3Dchars`);
    expect(request.method).toBe('GET');
    expect(request.headers).toEqual({ 'x-pair-secret': secret });
    expect(result).toEqual({ ok: true, body: { status: 'waiting', expires_at: 'x' } });
  });

  it.each([
    [404, { error: 'channel_not_found' }, true, 'channel_not_found'],
    [410, { error: 'channel_expired', message: 'Channel expired' }, true, 'Channel expired'],
    [403, { error: 'invalid_pair_secret' }, false, 'invalid_pair_secret'],
    [401, { message: '', error: 'unauthorized' }, false, 'unauthorized'],
    [500, {}, false, 'status_500'],
    [429, { message: '', error: '' }, false, 'status_429'],
  ])('%i %j: teardown %s, error %j', async (status, body, teardown, text) => {
    installFakeFetch({ 'GET /api/pairing/channel/status': () => json(body, status) });
    const result = (await fetchPairingStatus(ORIGIN, CHANNEL, secret)) as FailedPairingStatus;
    expect(result.ok).toBe(false);
    expect(result.status).toBe(status);
    expect(result.shouldTeardown).toBe(teardown);
    expect(pairingStatusErrorText(result)).toBe(text);
  });

  it('keeps the first string of message and error in the body', async () => {
    installFakeFetch({ 'GET /api/pairing/channel/status': () => json({ message: '', error: 'e', extra: 1 }, 400) });
    const result = (await fetchPairingStatus(ORIGIN, CHANNEL, secret)) as FailedPairingStatus;
    expect(result.body).toEqual({ message: '', error: 'e', extra: 1 });
  });

  it('rejects when the reply is not JSON or there is no answer', async () => {
    installFakeFetch({ 'GET /api/pairing/channel/status': () => new Response('Bad Gateway', { status: 502 }) });
    await expect(fetchPairingStatus(ORIGIN, CHANNEL, secret)).rejects.toThrow(SyntaxError);
    installFakeFetch({});
    await expect(fetchPairingStatus(ORIGIN, CHANNEL, secret)).rejects.toThrow(/Failed to fetch/);
  });
});
