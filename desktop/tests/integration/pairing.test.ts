// Pairing against the local backend with the real client library: the QR
// pairing window opens a channel, joins its realtime channel, and a phone
// (the control API's claim) pairs another device or signs this desktop in;
// a broadcast that anyone who read the code can send completes nothing; a
// token the backend's clock has run past is refreshed before the channel
// opens; a channel that runs out answers 410 and stops the flow.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { backendBuilt, useLocalBackend } from './backend';

type Session = import('../../src/session/auth-store').Session;
type PairingWindow = InstanceType<typeof import('../../src/windows/qr-pairing-window').QRPairingWindow>;

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 205 205"></svg>';
const app = () => document.getElementById('app')!;
const statusLine = () => app().querySelector('#pairing-network-status');

/** Polls until the condition holds, for at most `ms`. */
async function until(condition: () => boolean | Promise<boolean>, what: string, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`${what} did not happen within ${ms} ms`);
}

/**
 * Has the page hidden until its next realtime connection is being made,
 * and then shown, as when the popover's QR button shows the window whose
 * page the program loaded hidden. Gives what undoes it.
 */
function showWindowWhileItsSocketConnects(): () => void {
  const RealWebSocket = globalThis.WebSocket;
  let hidden = true;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  globalThis.WebSocket = class extends RealWebSocket {
    constructor(...args: ConstructorParameters<typeof WebSocket>) {
      super(...args);
      if (!hidden) return;
      hidden = false;
      queueMicrotask(() => window.dispatchEvent(new Event('visibilitychange')));
    }
  };
  return () => {
    globalThis.WebSocket = RealWebSocket;
    delete (document as { visibilityState?: string }).visibilityState;
  };
}

describe.skipIf(!backendBuilt)('pairing against the local backend', () => {
  const backend = useLocalBackend();
  let bridge: FakeBridge;
  let file: FakeStoreFile;
  let email: string;
  let accounts = 0;
  let win: PairingWindow | null = null;

  beforeEach(() => {
    accounts += 1;
    email = `pairing-${accounts}@example.org`;
    vi.resetModules();
    document.body.innerHTML = '<div id="app"></div>';
    file = new FakeStoreFile();
    bridge = file
      .install(installFakeBridge('qr-pairing'))
      .handle('get_device_info', () => ({ name: 'zorvu-test-pc', platform: 'linux', version: '6.1' }))
      .handle('generate_qr_code', () => SVG)
      .handle('plugin:window|close', () => null)
      .handle('plugin:window|hide', () => null);
  });
  afterEach(async () => {
    win?.teardownWakeup();
    win = null;
    removeFakeBridge();
    await backend.control('POST', 'clock', { offset_ms: 0 });
  });

  async function signedIn(): Promise<Session> {
    const { toStoredSession } = await import('../../src/session/backend-client');
    const { session } = await backend.control<{ session: Parameters<typeof toStoredSession>[0] }>('POST', 'users', { email });
    const stored = toStoredSession(session);
    file.values.set('desktop_session', stored);
    return stored;
  }

  async function openPairingWindow(): Promise<PairingWindow> {
    const { QRPairingWindow } = await import('../../src/windows/qr-pairing-window');
    win = new QRPairingWindow();
    await win.mount(app());
    return win;
  }

  /** The channel id a phone reads from the QR code. */
  function scannedChannel(): string {
    const data = bridge.callsOf('generate_qr_code')[0].data as string;
    expect(data.startsWith('zorvu://p?c=')).toBe(true);
    return decodeURIComponent(data.slice('zorvu://p?c='.length));
  }

  async function joined(channelId: string): Promise<boolean> {
    const { subscriptions } = await backend.control<{ subscriptions: { topic: string; private: boolean }[] }>('GET', 'subscriptions');
    return subscriptions.some((s) => s.topic.endsWith(`pair:${channelId}`) && !s.private);
  }

  it('signed out: the phone claims the code, the broadcast signs this desktop in and the window closes', async () => {
    const pairing = await openPairingWindow();
    expect(pairing.mode).toBe('desktop_auth');
    const channelId = scannedChannel();
    expect(await joined(channelId)).toBe(true);
    expect(statusLine()!.textContent).toBe('');

    await backend.control('POST', 'users', { email });
    await backend.control('POST', 'pairing/claim', { channel_id: channelId, email });
    // The next poll is 30 s away: only the broadcast can have woken the window this soon.
    await until(() => bridge.callsOf('plugin:window|close').length === 1, 'the close after the sign-in');

    const session = file.saved.desktop_session as Session;
    expect(session.user.email).toBe(email);
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([
      { target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in and paired successfully!' } },
    ]);
    const { fetchProfile } = await import('../../src/session/web-service');
    await expect(fetchProfile(session)).resolves.toMatchObject({ email });
    await until(async () => !(await joined(channelId)), 'leaving the channel');
  });

  // The window is made hidden at start, and its page starts the flow there.
  // Showing it while the realtime connection is still being made has the
  // client library drop that connection and make a new one.
  it.each([
    ['the phone claims once the channel is joined again: its broadcast wakes the window', false],
    ['the phone claims while the new connection is still being made: the window checks as it joins', true],
  ])('shown while its hidden page is still connecting, %s', async (_name, claimBeforeJoin) => {
    if (claimBeforeJoin) {
      await backend.control('POST', 'faults', { path: '/realtime/v1/websocket', method: 'GET', delay_ms: 3000, count: 2 });
    }
    const restore = showWindowWhileItsSocketConnects();
    try {
      await openPairingWindow();
    } finally {
      restore();
    }
    const channelId = scannedChannel();
    await backend.control('POST', 'users', { email });
    if (claimBeforeJoin) {
      expect(await joined(channelId)).toBe(false);
      await backend.control('POST', 'pairing/claim', { channel_id: channelId, email });
    } else {
      await until(() => joined(channelId), 'the channel joined on the new connection');
      // Joined again, the window says nothing of realtime being unavailable.
      await until(() => statusLine()!.textContent === '', 'the status line cleared');
      await backend.control('POST', 'pairing/claim', { channel_id: channelId, email });
    }
    // The next poll is 30 s away: only the broadcast or the join can have woken the window this soon.
    await until(() => bridge.callsOf('plugin:window|close').length === 1, 'the close after the sign-in');
    expect((file.saved.desktop_session as Session).user.email).toBe(email);
  });

  it('signed in: the phone of the same account pairs, main reloads its devices, the window closes 750 ms later', async () => {
    await signedIn();
    const pairing = await openPairingWindow();
    expect(pairing.mode).toBe('add_device');
    const channelId = scannedChannel();

    // A phone of another account is refused and changes nothing.
    await expect(backend.control('POST', 'pairing/claim', { channel_id: channelId, email: `other-${email}` })).rejects.toThrow(/403.*account_mismatch/);
    await backend.control('POST', 'pairing/claim', { channel_id: channelId, email });
    await until(() => pairing.addDevicePairedHandled, 'the paired state');

    expect(app().querySelector('#qr-code .pairing-qr-paired-title')!.textContent).toBe('Device paired');
    await until(() => bridge.callsOf('plugin:event|emit_to').length === 1, 'the devices event');
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-devices-refresh', payload: {} }]);
    const pairedAt = Date.now();
    await until(() => bridge.callsOf('plugin:window|close').length === 1, 'the close');
    expect(Date.now() - pairedAt).toBeGreaterThanOrEqual(700);
    await until(async () => !(await joined(channelId)), 'leaving the channel');

    const { fetchPairingStatus } = await import('../../src/pairing/pairing-channel');
    await expect(fetchPairingStatus(backend.origin, channelId, pairing.pollSecret)).resolves.toMatchObject({ ok: true, body: { status: 'paired' } });
  });

  it('a spoofed "paired" broadcast leaves the window open with its code; the real claim then closes it', async () => {
    await signedIn();
    const pairing = await openPairingWindow();
    const channelId = scannedChannel();
    const statusChecks = async () => {
      const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
      return requests.filter((r) => r.method === 'GET' && r.path === '/api/pairing/channel/status' && r.status === 200).length;
    };
    await until(async () => (await statusChecks()) >= 1, 'the first status check');

    // Whoever read the code broadcasts on its public channel, as the server relays it.
    await backend.control('POST', 'broadcast', { topic: `pair:${channelId}`, event: 'pairing', payload: { e: 'paired' } });
    const seen = await statusChecks();
    await until(async () => (await statusChecks()) >= seen + 2, 'two status checks after the broadcast');
    expect(pairing.addDevicePairedHandled).toBe(false);
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
    expect(app().querySelector('.pairing-qr-paired-card')).toBeNull();
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([]);
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);
    expect(pairing.wakeupTeardown).not.toBeNull();
    expect(await joined(channelId)).toBe(true);

    await backend.control('POST', 'pairing/claim', { channel_id: channelId, email });
    await until(() => bridge.callsOf('plugin:window|close').length === 1, 'the close after the claim');
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-devices-refresh', payload: {} }]);
  });

  it.each([
    // The program was closed for over an hour: the backend's clock has run past the stored token, this desktop's has not.
    ['a token the backend refuses as expired is refreshed after its 401', 'later', [401, 200]],
    ['a token already past its expiry here is refreshed before the start', 'earlier', [200]],
  ] as const)('%s, and the window shows a code', async (_name, when, startStatuses) => {
    if (when === 'earlier') await backend.control('POST', 'clock', { offset_ms: -2 * 3600_000 });
    const stored = await signedIn();
    await backend.control('POST', 'clock', when === 'later' ? { advance_ms: 61 * 60_000 } : { offset_ms: 0 });
    await backend.control('DELETE', 'records');

    const pairing = await openPairingWindow();
    expect(app().querySelector('.pairing-window-card--error')).toBeNull();
    expect(pairing.mode).toBe('add_device');
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
    expect(await joined(scannedChannel())).toBe(true);

    const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
    expect(requests.filter((r) => r.method === 'POST' && r.path === '/api/pairing/channel/start').map((r) => r.status)).toEqual(startStatuses);
    const saved = file.saved.desktop_session as Session;
    expect(saved.user.id).toBe(stored.user.id);
    expect(saved.refresh_token).not.toBe(stored.refresh_token);
    const { fetchDevices } = await import('../../src/session/web-service');
    await expect(fetchDevices(saved)).resolves.toBeInstanceOf(Array);
  });

  it('a channel that runs out answers 410 at the next poll: the error stays on the status line and the flow stops', async () => {
    await signedIn();
    const pairing = await openPairingWindow();
    const channelId = scannedChannel();
    await backend.control('POST', 'clock', { advance_ms: 5 * 60_000 + 1000 });

    await until(() => statusLine()!.textContent !== '', 'the expiry on the status line', 8000);
    expect(statusLine()!.textContent).toBe('This pairing code has expired. Start a new one.');
    expect(statusLine()!.classList.contains('pairing-network-status--error')).toBe(true);
    expect(pairing.wakeupTeardown).toBeNull();
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
    await until(async () => !(await joined(channelId)), 'leaving the channel');

    // A refresh opens a new channel with the clock as it is now.
    await pairing.onRefresh();
    expect(pairing.channelId).not.toBe(channelId);
    expect(await joined(pairing.channelId)).toBe(true);
  });

  it('the status request needs the poll secret of its channel', async () => {
    const { fetchPairingStatus, pairingStatusErrorText, startDesktopAuthChannel } = await import('../../src/pairing/pairing-channel');
    const channel = await startDesktopAuthChannel({ origin: backend.origin });
    await expect(fetchPairingStatus(backend.origin, channel.channelId, channel.pollSecret)).resolves.toMatchObject({
      ok: true,
      body: { status: 'waiting' },
    });
    const wrong = await fetchPairingStatus(backend.origin, channel.channelId, 'ab'.repeat(32));
    expect(wrong).toMatchObject({ ok: false, status: 403, shouldTeardown: false });
    const unknown = await fetchPairingStatus(backend.origin, crypto.randomUUID(), channel.pollSecret);
    expect(unknown).toMatchObject({ ok: false, status: 404, shouldTeardown: true });
    expect(pairingStatusErrorText(unknown as Extract<typeof unknown, { ok: false }>)).toBe('This pairing code is unknown.');
  });
});
