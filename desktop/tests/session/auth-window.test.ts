// The sign-in window in happy-dom, with the real client library against a
// fake fetch that answers like the backend's one-time-code API.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';
import { authSessionBody, deferred, FakeStoreFile, installFakeFetch, json, USER, type Route } from './fixtures';

type AuthWindowModule = typeof import('../../src/windows/auth-window');
let NativeAuthWindow: AuthWindowModule['NativeAuthWindow'];
let bridge: FakeBridge;
let file: FakeStoreFile;

const app = () => document.getElementById('app')!;
const el = <T extends Element = HTMLElement>(selector: string) => app().querySelector<T & Element>(selector) as T | null;
const input = (id: string) => el<HTMLInputElement>(`#${id}`)!;
const button = (id: string) => el<HTMLButtonElement>(`#${id}`)!;
const status = () => el('#auth-status')!;
const statusKind = () => [...status().classList].filter((c) => c.startsWith('auth-status--'));

beforeEach(async () => {
  vi.resetModules();
  ({ NativeAuthWindow } = await import('../../src/windows/auth-window'));
  file = new FakeStoreFile();
  bridge = file
    .install(installFakeBridge('auth'))
    .handle('plugin:window|close', () => null)
    .handle('plugin:window|set_title', () => null);
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
});

const codeSent: Route = () => json({});
const signedIn: Route = () => json(authSessionBody('rt-1'));

function mount(mode: 'sign-in' | 'sign-up' = 'sign-in', routes: Record<string, Route> = {}) {
  const fetch = installFakeFetch({ 'POST /auth/v1/otp': codeSent, 'POST /auth/v1/verify': signedIn, ...routes });
  const win = new NativeAuthWindow(mode);
  win.mount(app());
  return { win, fetch };
}

/** Types an address and submits it; resolves when the handler is done. */
async function submitEmail(win: InstanceType<AuthWindowModule['NativeAuthWindow']>, address: string) {
  input('auth-email').value = address;
  await win.onEmailSubmit();
}

async function atCodeStep(mode: 'sign-in' | 'sign-up' = 'sign-in', routes: Record<string, Route> = {}) {
  const mounted = mount(mode, routes);
  await submitEmail(mounted.win, 'ada@example.org');
  return mounted;
}

function typeCode(text: string) {
  const field = input('auth-otp');
  field.value = text;
  field.dispatchEvent(new Event('input'));
}

describe('mount', () => {
  it.each([
    ['sign-in', 'Sign in', '#auth-switch-signup', 'Need an account? Sign up'],
    ['sign-up', 'Create account', '#auth-switch-signin', 'Already have an account? Sign in'],
  ] as const)('%s: the address step', (mode, heading, footerId, footer) => {
    mount(mode);
    for (const element of [document.documentElement, document.body, app()]) expect(element.classList).toContain('is-auth-shell');
    expect(el('.auth-window .auth-header .auth-title')!.textContent).toBe(heading);
    expect(el('.auth-header .auth-sub')!.textContent).toBe('We’ll email you a one-time code.');
    const logo = el<HTMLImageElement>('.auth-header img.auth-logo')!;
    expect([logo.getAttribute('src'), logo.getAttribute('alt'), logo.getAttribute('width'), logo.getAttribute('height')]).toEqual(['/logo.png', '', '40', '40']);
    expect(status().getAttribute('role')).toBe('status');
    expect(status().getAttribute('aria-live')).toBe('polite');
    expect(status().className).toBe('auth-status');
    expect(el('form#auth-email-form.auth-form')).not.toBeNull();
    expect(el('label.auth-label[for="auth-email"]')!.textContent).toBe('Email');
    const email = input('auth-email');
    expect([email.type, email.getAttribute('autocomplete'), email.required, email.className, email.value]).toEqual(['email', 'email', true, 'auth-input', '']);
    expect(email.placeholder).toContain('@');
    expect(button('auth-email-submit').className).toBe('auth-btn auth-btn-primary');
    expect(button('auth-email-submit').textContent).toBe('Continue');
    expect(el(`.auth-footer ${footerId}.auth-link`)!.textContent).toBe(footer);
    expect(el('#auth-otp-form')).toBeNull();
    expect(app().querySelector('[style], script')).toBeNull();
  });

  it.each([
    ['VITE_SUPABASE_URL', 'VITE_SUPABASE_URL is not set'],
    ['VITE_SUPABASE_ANON_KEY', 'VITE_SUPABASE_ANON_KEY is not set'],
  ])('with %s blank shows only the configuration card', (setting, message) => {
    vi.stubEnv(setting, ' ');
    mount();
    expect(app().classList).toContain('is-auth-shell');
    const card = el('.auth-window.auth-window--error')!;
    expect(card.querySelector('.auth-title')!.textContent).toBe('Can’t sign in');
    const lines = [...card.querySelectorAll('.auth-sub')].map((p) => p.textContent);
    expect(lines).toEqual([
      message,
      'Set VITE_SUPABASE_URL and VITE_SUPABASE_ANON_KEY in your desktop .env (see .env.example), then rebuild.',
    ]);
    expect([...card.querySelectorAll('code.auth-code')].map((c) => c.textContent)).toEqual([
      'VITE_SUPABASE_URL',
      'VITE_SUPABASE_ANON_KEY',
      '.env',
      '.env.example',
    ]);
    expect(el('form')).toBeNull();
  });
});

describe('address step', () => {
  it.each([
    ['   ', 'Email is required'],
    ['ada@example', 'Please enter a valid email address'],
    ['ada@@example.org', 'Please enter a valid email address'],
  ])('%j: %s, and nothing is sent', async (address, message) => {
    const { win, fetch } = mount();
    input('auth-email').setAttribute('type', 'text'); // past the web view's own validation
    await submitEmail(win, address);
    expect(status().textContent).toBe(message);
    expect(statusKind()).toEqual(['auth-status--error']);
    expect(fetch.requests).toEqual([]);
  });

  it.each([
    ['sign-in', false],
    ['sign-up', true],
  ] as const)('%s asks for a code for the trimmed address (create the account: %s)', async (mode, create) => {
    const { win, fetch } = mount(mode);
    input('auth-email').setAttribute('type', 'text');
    await submitEmail(win, '  ada@example.org  ');
    expect(JSON.parse(fetch.requests[0].body)).toMatchObject({ email: 'ada@example.org', create_user: create });
  });

  it('while the code is requested the field and button are busy; then the code step', async () => {
    const answer = deferred<Response>();
    const { win } = mount('sign-in', { 'POST /auth/v1/otp': () => answer.promise });
    input('auth-email').value = 'ada@example.org';
    const done = win.onEmailSubmit();
    await settle();
    expect(input('auth-email').disabled).toBe(true);
    const submit = button('auth-email-submit');
    expect([submit.disabled, submit.getAttribute('aria-busy')]).toEqual([true, 'true']);
    expect(submit.querySelector('.auth-btn-inner > .auth-btn-spinner[aria-hidden="true"]')).not.toBeNull();
    expect(submit.textContent).toBe('Sending…');
    expect(status().textContent).toBe('');
    await win.onEmailSubmit(); // a second submit while busy does nothing
    answer.resolve(json({}));
    await done;

    expect(el('.auth-header .auth-sub')!.textContent).toBe('Enter the code sent to ada@example.org');
    expect(status().textContent).toBe('Check your email for a verification code.');
    expect(statusKind()).toEqual(['auth-status--info']);
    const otp = input('auth-otp');
    expect([otp.type, otp.inputMode, otp.getAttribute('autocomplete'), otp.maxLength, otp.placeholder, otp.required]).toEqual([
      'text',
      'numeric',
      'one-time-code',
      6,
      '000000',
      true,
    ]);
    expect(otp.className).toBe('auth-input auth-input-otp');
    expect(document.activeElement).toBe(otp);
    expect(el('label.auth-label[for="auth-otp"]')!.textContent).toBe('Verification code');
    expect(button('auth-otp-submit').textContent).toBe('Verify and continue');
    expect(el('.auth-row #auth-back-email.auth-link')!.textContent).toBe('Different email');
    expect(button('auth-resend').disabled).toBe(true);
    expect(el('#auth-resend .auth-resend-label')!.textContent).toBe('Resend code (60s)');
    win.clearResendTimer();
  });

  it('a refused request shows the backend message and the address step again, empty', async () => {
    const { win } = mount('sign-in', { 'POST /auth/v1/otp': () => json({ code: 'otp_disabled', message: 'Signups not allowed for otp' }, 422) });
    await submitEmail(win, 'new@example.org');
    expect(status().textContent).toBe('Signups not allowed for otp');
    expect(statusKind()).toEqual(['auth-status--error']);
    expect(input('auth-email').value).toBe('');
    expect(input('auth-email').disabled).toBe(false);
  });

  it('the form submit runs the handler without the page submitting itself', async () => {
    const { fetch } = mount();
    input('auth-email').value = 'ada@example.org';
    const submit = new Event('submit', { cancelable: true });
    el('#auth-email-form')!.dispatchEvent(submit);
    expect(submit.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(el('#auth-otp')).not.toBeNull());
    expect(fetch.requests).toHaveLength(1);
  });

  it('shows every text from elsewhere as text, never as markup', async () => {
    const { win } = mount('sign-in', { 'POST /auth/v1/otp': () => json({ message: '<img src=x>nope' }, 400) });
    await submitEmail(win, 'ada@example.org');
    expect(status().textContent).toBe('<img src=x>nope');
    expect(status().querySelector('img')).toBeNull();
  });
});

describe('code step', () => {
  it('keeps only the digits typed, at most six', async () => {
    const { win } = await atCodeStep();
    typeCode('12a3-4 5');
    expect(input('auth-otp').value).toBe('12345');
    typeCode('1234567');
    expect(input('auth-otp').value).toBe('123456');
    win.clearResendTimer();
  });

  it('five digits: "Enter the 6-digit code from your email", nothing sent', async () => {
    const { win, fetch } = await atCodeStep();
    typeCode('12345');
    await win.onOtpSubmit();
    expect(status().textContent).toBe('Enter the 6-digit code from your email');
    expect(fetch.to('POST /auth/v1/verify')).toEqual([]);
    win.clearResendTimer();
  });

  it('signs in: checks the code, saves the session, tells main with the toast, closes the window', async () => {
    const order: string[] = [];
    bridge.handle('plugin:event|emit_to', (args) => {
      order.push(`emit_to:${args.target}:${file.values.has('desktop_session')}`);
      return null;
    });
    bridge.handle('plugin:window|close', (args) => {
      order.push(`close:${args.label}`);
      return null;
    });
    const { win, fetch } = await atCodeStep('sign-up');
    typeCode('123456');
    const verifying = win.onOtpSubmit();
    await settle();
    const submit = button('auth-otp-submit');
    expect([submit.disabled, submit.getAttribute('aria-busy'), submit.textContent]).toEqual([true, 'true', 'Verifying…']);
    expect([input('auth-otp').disabled, button('auth-back-email').disabled, button('auth-resend').disabled]).toEqual([true, true, true]);
    await verifying;

    expect(JSON.parse(fetch.to('POST /auth/v1/verify')[0].body)).toMatchObject({ email: 'ada@example.org', token: '123456', type: 'email' });
    expect(file.saved).toEqual({ desktop_session: { access_token: expect.any(String), refresh_token: 'rt-1', user: USER } });
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in' } }]);
    expect(order).toEqual(['emit_to:main:true', 'close:auth']);
    expect(win.resendInterval).toBeNull();
  });

  it('a wrong code shows the backend message; the code field is empty and the countdown goes on', async () => {
    vi.useFakeTimers();
    const { win } = await atCodeStep('sign-in', {
      'POST /auth/v1/verify': () => json({ code: 'otp_expired', message: 'Token has expired or is invalid' }, 403),
    });
    await vi.advanceTimersByTimeAsync(5_000);
    typeCode('000000');
    await win.onOtpSubmit();
    expect(status().textContent).toBe('Token has expired or is invalid');
    expect(statusKind()).toEqual(['auth-status--error']);
    expect(input('auth-otp').value).toBe('');
    expect(input('auth-otp').disabled).toBe(false);
    expect(el('.auth-resend-label')!.textContent).toBe('Resend code (55s)');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(el('.auth-resend-label')!.textContent).toBe('Resend code (54s)');
    expect(file.values.has('desktop_session')).toBe(false);
    win.clearResendTimer();
  });

  it('an answer without a session: "Sign-in did not return a session"', async () => {
    const { win } = await atCodeStep('sign-in', { 'POST /auth/v1/verify': () => json({ user: { id: USER.id } }) });
    typeCode('123456');
    await win.onOtpSubmit();
    expect(status().textContent).toBe('Sign-in did not return a session');
    expect(file.values.has('desktop_session')).toBe(false);
    win.clearResendTimer();
  });

  it('a failing close keeps the saved session and shows the failure at the code step', async () => {
    bridge.handle('plugin:window|close', () => {
      throw 'Command plugin:window|close not allowed by ACL';
    });
    const { win } = await atCodeStep();
    typeCode('123456');
    await win.onOtpSubmit();
    expect(status().textContent).toBe('Command plugin:window|close not allowed by ACL');
    expect(el('#auth-otp-form')).not.toBeNull();
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-1' });
    win.clearResendTimer();
  });

  it('"Different email" goes back to an empty address form: no status, no countdown', async () => {
    const { win } = await atCodeStep();
    button('auth-back-email').click();
    expect(el('#auth-email-form')).not.toBeNull();
    expect(input('auth-email').value).toBe('');
    expect(status().textContent).toBe('');
    expect(status().className).toBe('auth-status');
    expect([win.resendSeconds, win.resendInterval]).toEqual([0, null]);
  });
});

describe('resend countdown', () => {
  it('counts down from 60 to 1, then the button can be used', async () => {
    vi.useFakeTimers();
    const { win } = await atCodeStep();
    const label = () => el('#auth-resend-label')!.textContent;
    expect(label()).toBe('Resend code (60s)');
    await vi.advanceTimersByTimeAsync(59_000);
    expect(label()).toBe('Resend code (1s)');
    expect(button('auth-resend').disabled).toBe(true);
    await win.onResend(); // refused while counting
    await vi.advanceTimersByTimeAsync(1_000);
    expect(label()).toBe('Resend code');
    expect(button('auth-resend').disabled).toBe(false);
    expect(win.resendInterval).toBeNull();
  });

  it('a resend shows its spinner, then "A new code has been sent." and a new count', async () => {
    vi.useFakeTimers();
    const answer = deferred<Response>();
    const { win, fetch } = await atCodeStep('sign-up');
    await vi.advanceTimersByTimeAsync(60_000);
    fetch.routes['POST /auth/v1/otp'] = () => answer.promise;
    button('auth-resend').click();
    await vi.advanceTimersByTimeAsync(0);
    const resend = button('auth-resend');
    expect([resend.disabled, resend.getAttribute('aria-busy'), resend.className]).toEqual([true, 'true', 'auth-link auth-link--with-spinner']);
    expect(resend.querySelector('.auth-btn-spinner')).not.toBeNull();
    expect(resend.textContent).toBe('Sending…');
    expect(button('auth-otp-submit').disabled).toBe(true);
    answer.resolve(json({}));
    await vi.advanceTimersByTimeAsync(0);
    expect(status().textContent).toBe('A new code has been sent.');
    expect(el('#auth-resend-label')!.textContent).toBe('Resend code (60s)');
    expect(JSON.parse(fetch.to('POST /auth/v1/otp')[1].body)).toMatchObject({ email: 'ada@example.org', create_user: true });
    win.clearResendTimer();
  });

  it('a refused resend shows the message and leaves the button usable', async () => {
    vi.useFakeTimers();
    const { win, fetch } = await atCodeStep();
    await vi.advanceTimersByTimeAsync(60_000);
    fetch.routes['POST /auth/v1/otp'] = () => json({ code: 'over_email_send_rate_limit', message: 'Email rate limit exceeded' }, 429);
    await win.onResend();
    expect(status().textContent).toBe('Email rate limit exceeded');
    expect(button('auth-resend').disabled).toBe(false);
    expect(win.resendSeconds).toBe(0);
  });
});

describe('mode switch', () => {
  it('goes to the address step of the other mode and retitles the window', async () => {
    const { win } = await atCodeStep('sign-in');
    button('auth-switch-signup').click();
    expect(el('.auth-title')!.textContent).toBe('Create account');
    expect(el('#auth-email-form')).not.toBeNull();
    expect(status().textContent).toBe('');
    expect([win.mode, win.resendSeconds, win.resendInterval]).toEqual(['sign-up', 0, null]);
    button('auth-switch-signin').click();
    await settle();
    expect(bridge.callsOf('plugin:window|set_title')).toEqual([
      { label: 'auth', value: 'Zorvu — Create account' },
      { label: 'auth', value: 'Zorvu — Sign in' },
    ]);
  });

  it('a refused title change is ignored', async () => {
    bridge.handle('plugin:window|set_title', () => {
      throw 'Command plugin:window|set_title not allowed by ACL';
    });
    mount('sign-in');
    button('auth-switch-signup').click();
    await settle();
    expect(el('.auth-title')!.textContent).toBe('Create account');
  });

  it('a code request still running applies its outcome afterwards', async () => {
    const answer = deferred<Response>();
    const { win } = mount('sign-in', { 'POST /auth/v1/otp': () => answer.promise });
    input('auth-email').value = 'ada@example.org';
    const done = win.onEmailSubmit();
    await settle();
    button('auth-switch-signup').click();
    expect(button('auth-email-submit').disabled).toBe(false);
    answer.resolve(json({}));
    await done;
    expect(el('.auth-title')!.textContent).toBe('Create account');
    expect(el('#auth-otp-form')).not.toBeNull();
    win.clearResendTimer();
  });
});

describe('openAuthWindow', () => {
  let openAuthWindow: typeof import('../../src/session/open-auth-window').openAuthWindow;
  beforeEach(async () => {
    ({ openAuthWindow } = await import('../../src/session/open-auth-window'));
    bridge = installFakeBridge('main')
      .handle('plugin:window|get_all_windows', () => ['main', 'auth'])
      .handle('plugin:window|close', () => null)
      .handle('plugin:webview|create_webview_window', () => null)
      .handle('plugin:window|show', () => null)
      .handle('plugin:window|set_focus', () => null);
  });

  /** The options of the one window the call created. */
  function created(): Record<string, unknown> {
    const creations = bridge.callsOf('plugin:webview|create_webview_window');
    expect(creations).toHaveLength(1);
    return (creations[0] as { options: Record<string, unknown> }).options;
  }

  it.each([
    ['sign-in', 'Zorvu — Sign in'],
    ['sign-up', 'Zorvu — Create account'],
  ] as const)('%s: replaces an open sign-in window with a new one titled %j, whose page mounts that mode, then shows and focuses it', async (mode, title) => {
    await openAuthWindow(mode);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'plugin:window|get_all_windows',
      'plugin:window|close',
      'plugin:webview|create_webview_window',
      'plugin:window|show',
      'plugin:window|set_focus',
    ]);
    expect(bridge.callsOf('plugin:window|close')).toEqual([{ label: 'auth' }]);
    expect(bridge.callsOf('plugin:window|show')).toEqual([{ label: 'auth' }]);
    expect(bridge.callsOf('plugin:window|set_focus')).toEqual([{ label: 'auth' }]);
    const options = created();
    expect(options.label).toBe('auth');
    expect(options.title).toBe(title);
    const page = new URL(options.url as string, 'http://page.test');
    expect(page.pathname).toBe('/');
    const { authModeFromSearch } = await import('../../src/router');
    expect(authModeFromSearch(page.search)).toBe(mode);
  });

  // What the sign-in window is, in either mode; every other option keeps the shell's default.
  const WINDOW = [
    ['440 × 520 logical pixels', { width: 440, height: 520 }],
    ['never smaller than 360 × 440', { minWidth: 360, minHeight: 440 }],
    ['resizable, maximizable and minimizable', { resizable: true, maximizable: true, minimizable: true }],
    ['centred', { center: true }],
    ['hidden until created, then given the focus', { visible: false, focus: true }],
    ['a decorated window on the taskbar', { decorations: true, skipTaskbar: false }],
  ] as const;

  it.each(WINDOW)('is %s', async (_what, expected) => {
    await openAuthWindow('sign-up');
    expect(created()).toMatchObject(expected);
  });

  it('sets no option beyond its label, title, page and those above', async () => {
    await openAuthWindow('sign-in');
    const listed = new Set(['label', 'title', 'url', ...WINDOW.flatMap(([, options]) => Object.keys(options))]);
    expect(Object.keys(created()).filter((key) => !listed.has(key))).toEqual([]);
  });

  it('ignores a failing close of the old window', async () => {
    bridge.handle('plugin:window|close', () => {
      throw 'window close failed';
    });
    await openAuthWindow('sign-in');
    expect(bridge.callsOf('plugin:window|show')).toEqual([{ label: 'auth' }]);
  });

  it('rejects with the creation failure, showing nothing', async () => {
    bridge
      .handle('plugin:window|get_all_windows', () => ['main'])
      .handle('plugin:webview|create_webview_window', () => {
        throw 'a window with label `auth` already exists';
      });
    await expect(openAuthWindow('sign-up')).rejects.toThrow('a window with label `auth` already exists');
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);
    expect(bridge.callsOf('plugin:window|show')).toEqual([]);
  });
});
