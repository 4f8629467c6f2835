// The account session against the local backend with the real client
// library: refresh on expiry, the retry after a refused token, registration,
// and what happens when the backend cannot be reached.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { backendBuilt, startBackend, useLocalBackend } from './backend';

type Session = import('../../src/session/auth-store').Session;

interface Window {
  store: typeof import('../../src/session/auth-store');
  client: typeof import('../../src/session/backend-client');
  web: typeof import('../../src/session/web-service');
  identity: typeof import('../../src/session/device-identity');
  keys: typeof import('../../src/session/key-pair');
}

/** A window that has just loaded the page (its own module state) on the process's store file. */
async function openWindow(): Promise<Window> {
  vi.resetModules();
  return {
    store: await import('../../src/session/auth-store'),
    client: await import('../../src/session/backend-client'),
    web: await import('../../src/session/web-service'),
    identity: await import('../../src/session/device-identity'),
    keys: await import('../../src/session/key-pair'),
  };
}

const DEVICE_INFO = { name: 'zorvu-test-pc', platform: 'linux', version: '6.1.0' };

describe.skipIf(!backendBuilt)('account session against the local backend', () => {
  const backend = useLocalBackend();
  let file: FakeStoreFile;
  let email: string;
  let accounts = 0;

  beforeEach(async () => {
    accounts += 1;
    email = `session-${accounts}@example.org`;
    file = new FakeStoreFile();
    file.install(installFakeBridge('main')).handle('get_device_info', () => DEVICE_INFO);
  });
  afterEach(async () => {
    removeFakeBridge();
    vi.useRealTimers();
    await backend.control('POST', 'clock', { offset_ms: 0 });
  });

  /** A signed-in account whose session is stored, as after a sign-in. */
  async function signedIn(win: Window): Promise<Session> {
    const { session } = await backend.control<{ session: Parameters<Window['client']['toStoredSession']>[0] }>('POST', 'users', { email });
    const stored = win.client.toStoredSession(session);
    await win.store.saveSession(stored);
    return stored;
  }

  /**
   * Moves the time of the backend and of this page together; the page's
   * intervals go by fake time too when asked.
   */
  async function advanceBoth(ms: number, intervals = false) {
    await backend.control('POST', 'clock', { advance_ms: ms });
    const toFake: ('Date' | 'setInterval' | 'clearInterval')[] = intervals ? ['Date', 'setInterval', 'clearInterval'] : ['Date'];
    if (vi.isFakeTimers()) vi.setSystemTime(Date.now() + ms);
    else vi.useFakeTimers({ toFake, now: Date.now() + ms });
  }

  it('refreshes a session about to expire, saves it, and the new token works', async () => {
    const win = await openWindow();
    const session = await signedIn(win);
    expect(await win.client.ensureFreshSession(session)).toBe(session);

    await advanceBoth(59 * 60_000); // one minute left
    const fresh = await win.client.ensureFreshSession(session);
    expect(fresh.refresh_token).not.toBe(session.refresh_token);
    expect(fresh.user).toEqual({ id: session.user.id, email });
    expect(file.saved.desktop_session).toEqual(fresh);
    await expect(win.web.fetchProfile(fresh)).resolves.toMatchObject({ email });
  });

  it('a token the web service refuses is refreshed once and the call sent again', async () => {
    const win = await openWindow();
    const session = await signedIn(win);
    await backend.control('POST', 'clock', { advance_ms: 61 * 60_000 }); // expired for the server, not for this page
    await backend.control('DELETE', 'records');
    await expect(win.web.fetchDevices(session)).resolves.toEqual([]);
    const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
    const sent = requests.filter((r) => !r.path.startsWith('/__control/'));
    expect(sent.map((r) => `${r.method} ${r.path} ${r.status}`)).toEqual([
      'GET /api/devices 401',
      'POST /auth/v1/token 200',
      'GET /api/devices 200',
    ]);
    expect((file.saved.desktop_session as Session).refresh_token).not.toBe(session.refresh_token);
  });

  it('a window with an old copy uses what another window refreshed, and the session lives on', async () => {
    const popover = await openWindow();
    const session = await signedIn(popover);
    await advanceBoth(59 * 60_000);
    const fresh = await popover.client.ensureFreshSession(session);

    // Long after the rotation, presenting the old refresh token would end the whole session.
    await advanceBoth(30_000);
    const receive = await openWindow();
    await expect(receive.client.ensureFreshSession(session)).resolves.toEqual(fresh);
    await expect(receive.web.fetchDevices(fresh)).resolves.toEqual([]);
  });

  it('a refresh token used twice long apart is refused, and not as a network failure', async () => {
    const win = await openWindow();
    const session = await signedIn(win);
    await win.client.refreshSessionViaThrowawayClient(session);
    await advanceBoth(11_000);
    await win.store.saveSession(session); // as if the newer session had never been saved
    const failure = await win.client.refreshSessionViaThrowawayClient(session).catch((err: Error) => err.message);
    expect(failure).toBe('Invalid Refresh Token: Already Used');
    const { isNetworkOrConfigError } = await import('../../src/session/network');
    expect(isNetworkOrConfigError(failure as string)).toBe(false);
  });

  it('registers this desktop once per installation, with its transfer public key', async () => {
    const win = await openWindow();
    const session = await signedIn(win);
    const first = await win.identity.registerDesktopDevice(session);
    const again = await (await openWindow()).identity.registerDesktopDevice(session);
    expect(again).toBe(first);
    expect(file.saved.desktop_device_row_id).toBe(first);

    const { publicKeyB64 } = await win.keys.loadOrCreateTransferKeyPair();
    const devices = await win.web.fetchDevices(session);
    expect(devices).toHaveLength(1);
    expect(devices[0]).toMatchObject({
      id: first,
      name: 'zorvu-test-pc',
      type: 'desktop',
      platform: 'linux · 6.1.0',
      public_key: publicKeyB64,
    });
  });

  it('a refresh the backend answers with 429 keeps the session as a network failure', async () => {
    const win = await openWindow();
    const session = await signedIn(win);
    await advanceBoth(59 * 60_000);
    await backend.control('POST', 'faults', { path: '/auth/v1/token', method: 'POST', status: 429, count: 1 });
    const failure = await win.client.ensureFreshSession(session).catch((err: Error) => err.message);
    expect(failure).toMatch(/^Failed to fetch \(the server answered 429/);
    expect(file.values.get('desktop_session')).toEqual(session);
    // The next try goes through.
    await expect(win.client.ensureFreshSession(session)).resolves.toMatchObject({ user: { email } });
  });

  /** The requests the backend answered since its records were last cleared, as "METHOD path status". */
  async function answered(prefix = '/auth/v1/token'): Promise<string[]> {
    const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
    return requests.filter((r) => r.path.startsWith(prefix)).map((r) => `${r.method} ${r.path} ${r.status}`);
  }

  it('two windows refreshing at the same instant rotate the token once and share the result', async () => {
    const popover = await openWindow();
    const session = await signedIn(popover);
    const receive = await openWindow();
    await advanceBoth(59 * 60_000);
    await backend.control('DELETE', 'records');
    const [a, b] = await Promise.all([popover.client.ensureFreshSession(session), receive.client.ensureFreshSession(session)]);
    expect(await answered()).toEqual(['POST /auth/v1/token 200']);
    expect(b).toEqual(a);
    expect(file.saved.desktop_session).toEqual(a);
  });

  it('the shared client never presents a token another window rotated: the session lives on', async () => {
    const popover = await openWindow();
    const session = await signedIn(popover);
    const shared = await popover.client.ensureSharedClient(session);
    // Another window refreshes shortly before the access token expires ...
    await advanceBoth(58 * 60_000 + 10_000, true);
    await backend.control('DELETE', 'records');
    const receive = await openWindow();
    const fresh = await receive.client.ensureFreshSession(session);
    // ... and the popover's client runs on well past the backend's grace for a reused token.
    await backend.control('POST', 'clock', { advance_ms: 60_000 });
    await vi.advanceTimersByTimeAsync(60_000);
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    const { error } = await shared.from('devices').select('id');
    expect(error).toBeNull();
    expect(await answered()).toEqual(['POST /auth/v1/token 200']);

    // The stored session works and refreshes as usual.
    const stored = (await popover.store.loadSession())!;
    expect(stored.refresh_token).toBe(fresh.refresh_token);
    await expect(popover.web.fetchDevices(stored)).resolves.toEqual([]);
    await advanceBoth(59 * 60_000);
    const next = await popover.client.ensureFreshSession(stored);
    expect(next.refresh_token).not.toBe(stored.refresh_token);
    await expect(popover.web.fetchDevices(next)).resolves.toEqual([]);
    expect(await answered()).toEqual(['POST /auth/v1/token 200', 'POST /auth/v1/token 200']);
    popover.client.dropSharedClient();
  });
});

describe.skipIf(!backendBuilt)('without the backend', () => {
  it('a call that gets no answer fails as a network failure and the session stays', async () => {
    const backend = await startBackend();
    const file = new FakeStoreFile();
    file.install(installFakeBridge('main'));
    const win = await openWindow();
    const { session } = await backend.control<{ session: Parameters<Window['client']['toStoredSession']>[0] }>('POST', 'users', {
      email: 'offline@example.org',
    });
    const stored = win.client.toStoredSession(session);
    await win.store.saveSession(stored);
    await backend.stop();

    const failure = await win.web.fetchDevices(stored).catch((err: Error) => err.message);
    expect(failure).toMatch(/^Failed to fetch/);
    const { isNetworkOrConfigError } = await import('../../src/session/network');
    expect(isNetworkOrConfigError(failure as string)).toBe(true);
    expect(file.values.get('desktop_session')).toEqual(stored);
    removeFakeBridge();
  });
});
