import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile, jwt, nowSeconds, storedSession } from './fixtures';

type Store = typeof import('../../src/session/auth-store');
let store: Store;
let bridge: FakeBridge;
let file: FakeStoreFile;

// Each test is a window that has just loaded the page: module state starts empty.
async function openWindow(initial: Record<string, unknown> = {}) {
  vi.resetModules();
  store = await import('../../src/session/auth-store');
  file = new FakeStoreFile(initial);
  bridge = file.install(installFakeBridge('main'));
}

beforeEach(() => openWindow());
afterEach(removeFakeBridge);

const b64url = (text: string) => btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

describe('decodeJwtPayload', () => {
  it.each([
    ['a payload without padding', jwt({ exp: 42 }), { exp: 42 }],
    ['"-" and "_" in the payload', `h.${b64url('{"n":"\u00fb\u00ff>?"}')}.s`, { n: '\u00fb\u00ff>?' }],
    ['a payload that is not an object', `h.${b64url('[1,2]')}.s`, [1, 2]],
    ['two parts', `h.${b64url('{"exp":1}')}`, null],
    ['four parts', `h.${b64url('{"exp":1}')}.s.x`, null],
    ['a payload of length 4k + 1', 'h.eyJhY.s', null],
    ['a payload that is not base64', 'h.e*J9.s', null],
    ['a payload that is not JSON', `h.${b64url('{exp')}.s`, null],
    ['an empty token', '', null],
  ])('%s', (_name, token, payload) => {
    expect(store.decodeJwtPayload(token)).toEqual(payload);
  });
});

describe('isAccessTokenExpiring', () => {
  it.each([
    ['121 s left', 121, false],
    ['exactly 120 s left', 120, false],
    ['119 s left', 119, true],
    ['past its exp', -5, true],
  ])('%s: %s', (_name, left, expiring) => {
    vi.useFakeTimers({ now: new Date('2030-01-01T00:00:00.900Z') });
    try {
      expect(store.isAccessTokenExpiring(jwt({ exp: nowSeconds() + left }))).toBe(expiring);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['no exp', jwt({ sub: 'u' })],
    ['exp as a string', jwt({ exp: String(nowSeconds() + 3600) })],
    ['a payload that is null', `h.${b64url('null')}.s`],
    ['a malformed token', 'not-a-jwt'],
    ['an empty token', ''],
  ])('%s counts as expiring', (_name, token) => {
    expect(store.isAccessTokenExpiring(token)).toBe(true);
  });

  it('takes a margin', () => {
    expect(store.isAccessTokenExpiring(jwt({ exp: nowSeconds() + 30 }), 10)).toBe(false);
  });
});

describe('session record', () => {
  const valid = storedSession(3600);
  it.each([
    ['a valid session', valid, valid],
    ['extra members, kept as stored', { ...valid, extra: 1, user: { ...valid.user, name: 'x' } }, { ...valid, extra: 1, user: { ...valid.user, name: 'x' } }],
    ['empty tokens', { ...valid, access_token: '', refresh_token: '' }, { ...valid, access_token: '', refresh_token: '' }],
    ['no user.email', { ...valid, user: { id: 'u' } }, { ...valid, user: { id: 'u' } }],
    ['a numeric user.id', { ...valid, user: { id: 7 } }, null],
    ['a null user', { ...valid, user: null }, null],
    ['a missing refresh token', { access_token: 'a', user: { id: 'u' } }, null],
    ['a string', 'session', null],
    ['null', null, null],
  ])('%s', async (_name, value, loaded) => {
    await openWindow({ desktop_session: value });
    expect(await store.loadSession()).toEqual(loaded);
    // An invalid value stays in the file untouched.
    expect(file.values.get('desktop_session')).toEqual(value);
  });

  it('reads as no session without a file; the first save writes one', async () => {
    expect(await store.loadSession()).toBeNull();
    await store.saveSession(valid);
    expect(file.saved).toEqual({ desktop_session: valid });
    expect(await store.loadSession()).toEqual(valid);
  });

  it('clearSession removes the session and the device row id only, then saves', async () => {
    await openWindow({
      desktop_session: valid,
      desktop_device_row_id: 'row-1',
      desktop_installation_id: 'abcdef0123456789',
      desktop_transfer_nacl_secret_b64: 'c2VjcmV0',
      tray_only: false,
    });
    await store.clearSession();
    expect(file.saved).toEqual({
      desktop_installation_id: 'abcdef0123456789',
      desktop_transfer_nacl_secret_b64: 'c2VjcmV0',
      tray_only: false,
    });
    expect(await store.loadSession()).toBeNull();
    expect(await store.loadDeviceRowId()).toBeNull();
  });

  it.each([
    ['row-1', 'row-1'],
    [' row-1 ', ' row-1 '],
    ['', null],
    [7, null],
    [undefined, null],
  ])('device row id %j reads as %j', async (stored, loaded) => {
    await openWindow(stored === undefined ? {} : { desktop_device_row_id: stored });
    expect(await store.loadDeviceRowId()).toBe(loaded);
  });

  it('saveDeviceRowId writes and saves', async () => {
    await store.saveDeviceRowId('row-9');
    expect(file.saved).toEqual({ desktop_device_row_id: 'row-9' });
  });
});

describe('getAuthStore', () => {
  it('loads the file once per window, with empty defaults, also for concurrent first calls', async () => {
    const [a, b] = await Promise.all([store.getAuthStore(), store.getAuthStore()]);
    expect(a).toBe(b);
    await store.loadSession();
    expect(bridge.callsOf('plugin:store|load')).toEqual([{ path: 'zorvu-auth.store.json', options: { defaults: {} } }]);
  });

  it('a failed load is the result of every later operation in the window', async () => {
    file.failures.load = 'store file unreadable';
    await expect(store.loadSession()).rejects.toBe('store file unreadable');
    delete file.failures.load;
    await expect(store.saveSession(storedSession(3600))).rejects.toBe('store file unreadable');
    expect(bridge.callsOf('plugin:store|load')).toHaveLength(1);
  });

  it.each(['get', 'set', 'save'] as const)('a failing %s reaches the caller with the plug-in message', async (op) => {
    file.failures[op] = `${op} failed`;
    const run = op === 'get' ? store.loadSession() : store.saveSession(storedSession(3600));
    await expect(run).rejects.toBe(`${op} failed`);
  });
});

describe('saveRefreshedSession', () => {
  const refreshed = storedSession(3600, 'rt-2');

  it('saves over the session it was refreshed from', async () => {
    await openWindow({ desktop_session: storedSession(60, 'rt-1') });
    await expect(store.saveRefreshedSession(refreshed, store.signOutMark())).resolves.toEqual(refreshed);
    expect(file.saved.desktop_session).toEqual(refreshed);
  });

  it('writes nothing after a sign-out in this window since the refresh started', async () => {
    await openWindow({ desktop_session: storedSession(60, 'rt-1') });
    const mark = store.signOutMark();
    await store.clearSession();
    await store.saveSession(storedSession(60, 'rt-other'));
    await expect(store.saveRefreshedSession(refreshed, mark)).rejects.toThrow('session_signed_out');
    expect(file.values.get('desktop_session')).toMatchObject({ refresh_token: 'rt-other' });
  });

  it('writes nothing when another window signed out (no session stored)', async () => {
    await expect(store.saveRefreshedSession(refreshed, store.signOutMark())).rejects.toThrow('session_signed_out');
    expect(file.values.has('desktop_session')).toBe(false);
  });

  it('keeps the session of another account signed in meanwhile, and gives it', async () => {
    const other = storedSession(3600, 'rt-b', { id: 'user-2', email: 'bo@example.org' });
    await openWindow({ desktop_session: other });
    await expect(store.saveRefreshedSession(refreshed, store.signOutMark())).resolves.toEqual(other);
    expect(file.saves).toBe(0);
  });

  it('keeps a stored session of the account that expires later (refreshed since elsewhere)', async () => {
    const newer = storedSession(7200, 'rt-3');
    await openWindow({ desktop_session: newer });
    await expect(store.saveRefreshedSession(refreshed, store.signOutMark())).resolves.toEqual(newer);
    expect(file.saves).toBe(0);
  });
});
