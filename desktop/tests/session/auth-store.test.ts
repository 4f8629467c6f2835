import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { deferred, FakeStoreFile, jwt, nowSeconds, storedSession } from './fixtures';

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
/** The unpadded base64url of the text's UTF-8 bytes, as a JWT carries its payload. */
const b64url = (text: string) => Buffer.from(text, 'utf8').toString('base64url');

describe('decodeJwtPayload', () => {
  it.each([
    ['a payload without padding', jwt({ exp: 42 }), { exp: 42 }],
    ['"-" and "_" in the payload', `h.${b64url('{"name":"Zo\u00eb ~?"}')}.s`, { name: 'Zo\u00eb ~?' }],
    ['claims with "\u00e9" and a character of four UTF-8 bytes', `h.${b64url('{"email":"ren\u00e9@example.org","name":"Ren\u00e9 \u{1F600}","exp":7}')}.s`,
      { email: 'ren\u00e9@example.org', name: 'Ren\u00e9 \u{1F600}', exp: 7 }],
    ['a claim whose bytes are not UTF-8, beside the exp', `h.${Buffer.from([...Buffer.from('{"n":"'), 0xff, ...Buffer.from('","exp":9}')]).toString('base64url')}.s`,
      { n: '\ufffd', exp: 9 }],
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

describe('refreshStoredSession', () => {
  const refreshed = storedSession(3600, 'rt-2');
  const isRefusal = (err: unknown) => err instanceof Error && err.message.startsWith('refused');
  const other = storedSession(3600, 'rt-b', { id: 'user-2', email: 'bo@example.org' });
  const anew = storedSession(60, 'rt-other');

  /** Another window of the process: its own module state on the same store file. */
  async function anotherWindow(): Promise<Store> {
    vi.resetModules();
    return import('../../src/session/auth-store');
  }

  it('replaces the session it was refreshed from, presenting the stored refresh token', async () => {
    await openWindow({ desktop_session: storedSession(60, 'rt-1') });
    const rotate = vi.fn(async () => refreshed);
    await expect(store.refreshStoredSession(storedSession(30, 'rt-1'), rotate, isRefusal)).resolves.toEqual(refreshed);
    expect(rotate.mock.calls).toEqual([['rt-1']]);
    expect(file.saved.desktop_session).toEqual(refreshed);
  });

  it.each([
    ['a sign-out', () => store.clearSession(), 'session_signed_out', undefined],
    [
      'a sign-out and a sign-in anew',
      async () => {
        await store.clearSession();
        await store.saveSession(anew);
      },
      null,
      anew,
    ],
    ['a sign-in of another account', () => store.saveSession(other), null, other],
  ])('the result is not written over %s while the token was rotated', async (_name, meanwhile, failure, kept) => {
    await openWindow({ desktop_session: storedSession(60, 'rt-1') });
    const outcome = store.refreshStoredSession(
      storedSession(60, 'rt-1'),
      async () => {
        await meanwhile();
        return refreshed;
      },
      isRefusal,
    );
    if (failure) await expect(outcome).rejects.toThrow(failure);
    else await expect(outcome).resolves.toEqual(kept);
    expect(file.saved.desktop_session).toEqual(kept);
  });

  it.each([
    ['no session (signed out in another window)', {}, 'session_signed_out'],
    ['a fresh session of another account', { desktop_session: other }, other],
    ['a fresh session refreshed elsewhere since', { desktop_session: storedSession(7200, 'rt-3') }, storedSession(7200, 'rt-3')],
  ])('with %s stored, nothing is presented', async (_name, initial, outcome) => {
    await openWindow(initial);
    const rotate = vi.fn(async () => refreshed);
    const result = store.refreshStoredSession(storedSession(30, 'rt-1'), rotate, isRefusal);
    if (typeof outcome === 'string') await expect(result).rejects.toThrow(outcome);
    else await expect(result).resolves.toEqual(outcome);
    expect(rotate).not.toHaveBeenCalled();
    expect(file.saves).toBe(0);
  });

  it('of windows refreshing at once one presents the token; the others wait and take its result', async () => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const windows = [store, await anotherWindow(), await anotherWindow()];
    const answer = deferred<typeof refreshed>();
    const rotate = vi.fn(() => answer.promise);
    const outcomes = windows.map((w) => w.refreshStoredSession(expiring, rotate, isRefusal));
    await vi.waitFor(() => expect(rotate).toHaveBeenCalled());
    // While the claim holds, the others only read the store.
    await new Promise((resolve) => setTimeout(resolve, 3 * store.REFRESH_WAIT_POLL_MS));
    expect(file.values.get('desktop_session')).toMatchObject({ refresh_token: 'rt-1', refresh_claim: { id: expect.any(String) } });
    answer.resolve(refreshed);
    expect(await Promise.all(outcomes)).toEqual([refreshed, refreshed, refreshed]);
    expect(rotate).toHaveBeenCalledOnce();
    expect(file.saved.desktop_session).toEqual(refreshed);
  });

  it('the claim of a window that went away is taken over once it runs out', async () => {
    vi.useFakeTimers();
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: { ...expiring, refresh_claim: { id: 'gone', until: Date.now() + store.REFRESH_CLAIM_MS } } });
    const rotate = vi.fn(async () => refreshed);
    const outcome = store.refreshStoredSession(expiring, rotate, isRefusal);
    await vi.advanceTimersByTimeAsync(store.REFRESH_CLAIM_MS - 1_000);
    expect(rotate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(outcome).resolves.toEqual(refreshed);
    expect(rotate.mock.calls).toEqual([['rt-1']]);
    expect(file.saved.desktop_session).toEqual(refreshed);
    vi.useRealTimers();
  });

  it.each([
    ['no answer', new Error('Failed to fetch (Load failed)')],
    ['a refusal', new Error('refused: Invalid Refresh Token: Already Used')],
  ])('after %s the record is given back as it was, and the failure is the result', async (_name, failure) => {
    const expiring = storedSession(30, 'rt-1');
    await openWindow({ desktop_session: expiring });
    const rotate = vi.fn(() => Promise.reject(failure));
    await expect(store.refreshStoredSession(expiring, rotate, isRefusal)).rejects.toBe(failure);
    expect(rotate).toHaveBeenCalledOnce();
    expect(file.saved.desktop_session).toEqual(expiring);
  });
});
