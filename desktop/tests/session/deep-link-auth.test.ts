// Sign-in by desktop code: the exchange at the web service, the one-time
// token check at the backend, and the deep-link handler of `main`.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';
import { authSessionBody, FakeStoreFile, installFakeFetch, json, storedSession, USER, type Route } from './fixtures';

type DeepLink = typeof import('../../src/deep-link-auth');
type Exchange = typeof import('../../src/session/desktop-code');
let deepLink: DeepLink;
let exchange: Exchange;
let addLocalAuthListener: typeof import('../../src/window-events').addLocalAuthListener;
let bridge: FakeBridge;
let file: FakeStoreFile;

async function openWindow(initial: Record<string, unknown> = {}) {
  vi.resetModules();
  deepLink = await import('../../src/deep-link-auth');
  exchange = await import('../../src/session/desktop-code');
  ({ addLocalAuthListener } = await import('../../src/window-events'));
  file = new FakeStoreFile(initial);
  bridge = file.install(installFakeBridge('main')).handle('show_notification', () => null);
}

beforeEach(() => openWindow());

const exchanged = (email = ` ${USER.email} `, otp = 'otp-123456'): Route => () =>
  json({ user: { id: USER.id }, auth: { email, email_otp: otp }, extra: true });

const verified: Route = () => json(authSessionBody('rt-1'));

function signInRoutes(overrides: Record<string, Route> = {}) {
  return installFakeFetch({ 'POST /api/auth/desktop/exchange': exchanged(), 'POST /auth/v1/verify': verified, ...overrides });
}

describe('findSignInCode', () => {
  it.each([
    ['a link after a string that is not a URL', ['not a url', 'zorvu://auth?code=abc'], 'abc'],
    ['the first of two sign-in links', ['zorvu://auth?code=one', 'zorvu://auth?code=two'], 'one'],
    ['a link with an empty code skipped', ['zorvu://auth?code=', 'zorvu://x?code=next'], 'next'],
    ['only the first code of a link counts', ['zorvu://auth?code=&code=b'], null],
    ['a link without a code', ['zorvu://auth?state=1'], null],
    ['another scheme', ['https://zorvu.example/?code=abc'], null],
    ['the scheme in capitals', ['ZORVU://auth?code=abc'], 'abc'],
    ['host, path and fragment ignored', ['zorvu:sign-in/now?x=1&code=abc#frag'], 'abc'],
    ['an encoded plus kept as a plus', ['zorvu://auth?code=a%2Bb'], 'a+b'],
    ['a plain plus read as a space', ['zorvu://auth?code=a+b'], 'a b'],
    ['an empty batch', [], null],
  ])('%s', (_name, urls, code) => {
    expect(deepLink.findSignInCode(urls)).toBe(code);
  });
});

describe('exchangeDesktopCode', () => {
  it('posts the code without authorization, checks the token as a magic link and saves nothing', async () => {
    const fetch = signInRoutes();
    const session = await exchange.exchangeDesktopCode('code-1');
    expect(session).toEqual({ access_token: expect.any(String), refresh_token: 'rt-1', user: USER });
    const [post, verify] = fetch.requests;
    expect(post.url.href).toBe('https://localhost:47443/api/auth/desktop/exchange');
    expect(post.headers).toEqual({ 'content-type': 'application/json' });
    expect(post.body).toBe('{"code":"code-1"}');
    expect(JSON.parse(verify.body)).toMatchObject({ email: USER.email, token: 'otp-123456', type: 'magiclink' });
    expect(file.saves).toBe(0);
  });

  it('reads the backend settings only after the code was used', async () => {
    vi.stubEnv('VITE_SUPABASE_URL', ' ');
    const fetch = signInRoutes();
    await expect(exchange.exchangeDesktopCode('code-1')).rejects.toThrow('VITE_SUPABASE_URL is not set');
    expect(fetch.requests.map((r) => r.url.pathname)).toEqual(['/api/auth/desktop/exchange']);
  });

  it('without an origin fails before any request', async () => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', '');
    const fetch = signInRoutes();
    await expect(exchange.exchangeDesktopCode('code-1')).rejects.toThrow('VITE_ZORVU_WEB_ORIGIN is not set');
    expect(fetch.requests).toEqual([]);
  });
});

describe('handleDeepLinks', () => {
  it('signs in: saves the session, tells this window, then main without a toast', async () => {
    const fetch = signInRoutes();
    const order: string[] = [];
    addLocalAuthListener(() => order.push(`local:${file.values.has('desktop_session')}`));
    bridge.handle('plugin:event|emit', (args) => {
      order.push(`emit:${args.event}`);
      return null;
    });
    await deepLink.handleDeepLinks(['https://x.example/?code=no', 'zorvu://auth?code=abc']);
    expect(JSON.parse(fetch.requests[0].body)).toEqual({ code: 'abc' });
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-1', user: USER });
    expect(order).toEqual(['local:true', 'emit:zorvu-auth-changed']);
    expect(bridge.callsOf('plugin:event|emit')).toEqual([{ event: 'zorvu-auth-changed', payload: {} }]);
    expect(bridge.callsOf('show_notification')).toEqual([]);
  });

  it('replaces a stored session', async () => {
    await openWindow({ desktop_session: storedSession(3600, 'rt-old', { id: 'user-9', email: null }) });
    signInRoutes();
    await deepLink.handleDeepLinks(['zorvu://auth?code=abc']);
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-1', user: USER });
  });

  it('ignores a batch without a sign-in code, silently', async () => {
    const fetch = signInRoutes();
    await deepLink.handleDeepLinks(['zorvu://p?c=channel', 'garbage']);
    expect(fetch.requests).toEqual([]);
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['message and error', () => json({ message: 'This code has expired.', error: 'code_expired' }, 410), 'This code has expired.'],
    ['error only', () => json({ error: 'code_used' }, 409), 'code_used'],
    ['an empty body', () => new Response('', { status: 500 }), 'exchange_failed_500'],
    ['an HTML body', () => new Response('<html></html>', { status: 502 }), 'exchange_failed_502'],
    ['a blank e-mail address', exchanged('  '), 'invalid_exchange_payload'],
    ['an empty one-time token', exchanged(USER.email, ''), 'invalid_exchange_payload'],
    ['no user id', () => json({ user: {}, auth: { email: USER.email, email_otp: 'x' } }), 'invalid_exchange_payload'],
    ['a body that is not JSON', () => new Response('ok'), 'invalid_exchange_payload'],
  ])('an exchange answered with %s shows "Sign in failed": %s', async (_name, route, body) => {
    signInRoutes({ 'POST /api/auth/desktop/exchange': route });
    await deepLink.handleDeepLinks(['zorvu://auth?code=abc']);
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Sign in failed', body }]);
    expect(file.values.has('desktop_session')).toBe(false);
    expect(bridge.callsOf('plugin:event|emit')).toEqual([]);
  });

  it.each([
    ['a refused token', () => json({ code: 'otp_expired', message: 'Token has expired or is invalid' }, 403), 'Token has expired or is invalid'],
    ['no answer', () => Promise.reject(new TypeError('Load failed')), 'Failed to fetch (Load failed)'],
  ])('a token check with %s shows its message', async (_name, route, body) => {
    signInRoutes({ 'POST /auth/v1/verify': route as Route });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await deepLink.handleDeepLinks(['zorvu://auth?code=abc']);
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Sign in failed', body }]);
    expect(file.values.has('desktop_session')).toBe(false);
  });

  it('a failure after the save keeps the saved session', async () => {
    signInRoutes();
    bridge.handle('plugin:event|emit', () => {
      throw 'Command plugin:event|emit not allowed by ACL';
    });
    await deepLink.handleDeepLinks(['zorvu://auth?code=abc']);
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-1' });
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Sign in failed', body: 'Command plugin:event|emit not allowed by ACL' }]);
  });

  it('rejects when the notification itself cannot be shown', async () => {
    signInRoutes({ 'POST /api/auth/desktop/exchange': () => json({ error: 'code_used' }, 409) });
    bridge.handle('show_notification', () => {
      throw 'no notification service';
    });
    await expect(deepLink.handleDeepLinks(['zorvu://auth?code=abc'])).rejects.toBe('no notification service');
  });
});

describe('initDesktopAuthDeepLink', () => {
  it.each([[null], [[]], [['zorvu://auth?code=abc']]])(
    'handles the start links (%j) first, then listens for later ones',
    async (start) => {
      const fetch = signInRoutes();
      bridge.handle('plugin:deep-link|get_current', () => start);
      await deepLink.initDesktopAuthDeepLink();
      expect(bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:store'))).toEqual([
        'plugin:deep-link|get_current',
        ...(start?.length ? ['plugin:event|emit'] : []),
        'plugin:event|listen',
      ]);
      expect(bridge.listeners.map((l) => l.event)).toEqual(['deep-link://new-url']);
      expect(fetch.requests).toHaveLength(start?.length ? 2 : 0);
    },
  );

  it('handles each later batch at once; a failed notification there is only logged', async () => {
    const fetch = signInRoutes({ 'POST /api/auth/desktop/exchange': () => json({ error: 'code_used' }, 409) });
    bridge.handle('plugin:deep-link|get_current', () => null).handle('show_notification', () => {
      throw 'no notification service';
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await deepLink.initDesktopAuthDeepLink();
    bridge.deliver('deep-link://new-url', ['zorvu://auth?code=one']);
    bridge.deliver('deep-link://new-url', ['zorvu://auth?code=two']);
    await vi.waitFor(() => expect(error).toHaveBeenCalledTimes(2));
    expect(fetch.requests.map((r) => JSON.parse(r.body).code)).toEqual(['one', 'two']);
    expect(error).toHaveBeenCalledWith('[deep-link] sign-in notification failed:', 'no notification service');
    await settle();
  });

  it.each([
    ['reading the start links', 'plugin:deep-link|get_current'],
    ['registering the listener', 'plugin:event|listen'],
  ])('rejects when %s fails', async (_name, cmd) => {
    bridge.handle('plugin:deep-link|get_current', () => null).handle(cmd, () => {
      throw `Command ${cmd} not allowed by ACL`;
    });
    await expect(deepLink.initDesktopAuthDeepLink()).rejects.toBe(`Command ${cmd} not allowed by ACL`);
  });

  it('a start batch whose failure cannot be shown ends it before the listener', async () => {
    signInRoutes({ 'POST /api/auth/desktop/exchange': () => json({ error: 'code_used' }, 409) });
    bridge.handle('plugin:deep-link|get_current', () => ['zorvu://auth?code=abc']).handle('show_notification', () => {
      throw 'no notification service';
    });
    await expect(deepLink.initDesktopAuthDeepLink()).rejects.toBe('no notification service');
    expect(bridge.listeners).toEqual([]);
  });
});
