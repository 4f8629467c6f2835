// Signing in against the local backend with the real client library: the
// sign-in window with an e-mailed one-time code, and a desktop code from a
// `zorvu:` link.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { backendBuilt, useLocalBackend } from './backend';

type Session = import('../../src/session/auth-store').Session;
type AuthWindow = InstanceType<typeof import('../../src/windows/auth-window').NativeAuthWindow>;

const app = () => document.getElementById('app')!;
const input = (id: string) => app().querySelector<HTMLInputElement>(`#${id}`)!;
const statusText = () => app().querySelector('#auth-status')!.textContent;

describe.skipIf(!backendBuilt)('sign-in against the local backend', () => {
  const backend = useLocalBackend();
  let bridge: FakeBridge;
  let file: FakeStoreFile;
  let email: string;
  let accounts = 0;

  beforeEach(() => {
    accounts += 1;
    email = `sign-in-${accounts}@example.org`;
    vi.resetModules();
    document.body.innerHTML = '<div id="app"></div>';
  });
  afterEach(() => {
    removeFakeBridge();
    vi.useRealTimers();
  });

  async function openSignInWindow(mode: 'sign-in' | 'sign-up'): Promise<AuthWindow> {
    file = new FakeStoreFile();
    bridge = file
      .install(installFakeBridge('auth'))
      .handle('plugin:window|close', () => null)
      .handle('plugin:window|set_title', () => null);
    const { NativeAuthWindow } = await import('../../src/windows/auth-window');
    const win = new NativeAuthWindow(mode);
    win.mount(app());
    return win;
  }

  async function requestCode(win: AuthWindow, address = email) {
    input('auth-email').value = address;
    await win.onEmailSubmit();
  }

  async function enterCode(win: AuthWindow, code: string) {
    const field = input('auth-otp');
    field.value = code;
    field.dispatchEvent(new Event('input'));
    await win.onOtpSubmit();
  }

  async function expectSignedIn() {
    const session = file.saved.desktop_session as Session;
    expect(session.user.email).toBe(email);
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in' } }]);
    expect(bridge.callsOf('plugin:window|close')).toEqual([{ label: 'auth' }]);
    const { fetchProfile } = await import('../../src/session/web-service');
    await expect(fetchProfile(session)).resolves.toMatchObject({ email });
  }

  it('a new account: the code from the mailbox signs in, the window tells main and closes', async () => {
    const win = await openSignInWindow('sign-up');
    await requestCode(win);
    expect(statusText()).toBe('Check your email for a verification code.');
    await enterCode(win, await backend.latestCode(email));
    await expectSignedIn();
  });

  it('signing in with an address that has no account is refused with the backend message', async () => {
    const win = await openSignInWindow('sign-in');
    await requestCode(win);
    expect(statusText()).toBe('Signups not allowed for otp');
    expect(app().querySelector('#auth-email-form')).not.toBeNull();
    const { messages } = await backend.control<{ messages: unknown[] }>('GET', `mailbox?email=${encodeURIComponent(email)}`);
    expect(messages).toEqual([]);
  });

  it('a wrong code is refused and the right one still signs in', async () => {
    await backend.control('POST', 'users', { email });
    const win = await openSignInWindow('sign-in');
    await requestCode(win);
    const code = await backend.latestCode(email);
    await enterCode(win, code === '000000' ? '111111' : '000000');
    expect(statusText()).toBe('Token has expired or is invalid');
    expect(file.values.has('desktop_session')).toBe(false);
    await enterCode(win, code);
    await expectSignedIn();
  });

  it('after the countdown a new code can be requested, and it signs in', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await backend.control('POST', 'users', { email });
    const win = await openSignInWindow('sign-in');
    await requestCode(win);
    expect(input('auth-resend').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(input('auth-resend').disabled).toBe(false);
    // The backend's minute between codes passes with the window's.
    await backend.control('POST', 'clock', { advance_ms: 60_000 });
    await win.onResend().finally(() => backend.control('POST', 'clock', { offset_ms: 0 }));
    expect(statusText()).toBe('A new code has been sent.');
    expect(app().querySelector('#auth-resend-label')!.textContent).toBe('Resend code (60s)');
    const { messages } = await backend.control<{ messages: { code: string }[] }>('GET', `mailbox?email=${encodeURIComponent(email)}`);
    expect(messages).toHaveLength(2);
    await enterCode(win, messages[1].code);
    await expectSignedIn();
  });

  it('a code asked for again within a minute shows the backend\'s wait, and stays at the address step', async () => {
    const win = await openSignInWindow('sign-up');
    await requestCode(win);
    app().querySelector<HTMLButtonElement>('#auth-back-email')!.click();
    await requestCode(win);
    expect(statusText()).toMatch(/^For security purposes, you can only request this after ([1-9]|[1-5]\d|60) seconds\.$/);
    expect(app().querySelector('#auth-status')!.classList.contains('auth-status--error')).toBe(true);
    expect(app().querySelector('#auth-email-form')).not.toBeNull();
    const { messages } = await backend.control<{ messages: unknown[] }>('GET', `mailbox?email=${encodeURIComponent(email)}`);
    expect(messages).toHaveLength(1);
  });

  it('a desktop code from a link signs in once; the same link again is refused and the session stays', async () => {
    file = new FakeStoreFile();
    bridge = file
      .install(installFakeBridge('main'))
      .handle('show_notification', () => null)
      .handle('plugin:deep-link|get_current', () => [`zorvu://auth?code=${encodeURIComponent(code)}`]);
    const { code } = await backend.control<{ code: string }>('POST', 'desktop-code', { email });
    const { initDesktopAuthDeepLink, handleDeepLinks } = await import('../../src/deep-link-auth');

    await initDesktopAuthDeepLink();
    const session = file.saved.desktop_session as Session;
    expect(session.user.email).toBe(email);
    expect(bridge.callsOf('plugin:event|emit')).toEqual([{ event: 'zorvu-auth-changed', payload: {} }]);
    expect(bridge.callsOf('show_notification')).toEqual([]);

    await handleDeepLinks([`zorvu://auth?code=${encodeURIComponent(code)}`]);
    const [failure] = bridge.callsOf('show_notification');
    expect(failure.title).toBe('Sign in failed');
    expect(failure.body).not.toBe('');
    expect(file.saved.desktop_session).toEqual(session);
    const { fetchDevices } = await import('../../src/session/web-service');
    await expect(fetchDevices(session)).resolves.toEqual([]);
  });
});
