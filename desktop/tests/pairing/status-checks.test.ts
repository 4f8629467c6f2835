// The status checks of both pairing modes and their outcomes, with a fake
// web service and backend auth API (fake fetch) and a recording host.

import { beforeEach, describe, expect, it } from 'vitest';
import { checkAddDeviceStatus, checkReverseStatus, type AddDeviceHost, type DesktopAuthHost } from '../../src/pairing/status-checks';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { authSessionBody, deferred, FakeStoreFile, installFakeFetch, json, USER, type Route } from '../session/fixtures';

const CHANNEL = '0b6f3c1e-8a42-4d7e-9c1f-2a3b4c5d6e7f';
const SECRET = 'cd'.repeat(32);

let bridge: FakeBridge;
let file: FakeStoreFile;

beforeEach(() => {
  file = new FakeStoreFile();
  bridge = file.install(installFakeBridge('qr-pairing'));
});

function recordingHost() {
  const log: string[] = [];
  let claimed = false;
  const host: AddDeviceHost & DesktopAuthHost = {
    channelId: CHANNEL,
    pollSecret: SECRET,
    teardownWakeup: () => log.push('teardown'),
    reportStatusError: (text) => log.push(`error:${text}`),
    clearStatus: () => log.push('clear'),
    completeAddDevice: async () => {
      log.push('paired');
    },
    claimSignIn: () => {
      if (claimed) return false;
      claimed = true;
      return true;
    },
    closeWindow: async () => {
      log.push('close');
    },
  };
  return { host, log };
}

const status = (body: unknown, code = 200): Route => () => json(body, code);

const statusRoutes = {
  paired: status({ status: 'paired' }),
  waiting: status({ status: 'waiting' }),
  ready: status({ status: 'ready', code: 'desktop-code-1' }),
  readyNoCode: status({ status: 'ready' }),
  readyEmptyCode: status({ status: 'ready', code: '' }),
  notFound: status({ error: 'channel_not_found' }, 404),
  expired: status({ error: 'channel_expired' }, 410),
  refused: status({ error: 'invalid_pair_secret' }, 403),
  serverError: status({}, 500),
  notJson: (() => new Response('<html>', { status: 200 })) as Route,
  noAnswer: (() => Promise.reject(new TypeError('Load failed'))) as Route,
};

describe('checkAddDeviceStatus', () => {
  it.each<[keyof typeof statusRoutes, string[]]>([
    ['paired', ['paired']],
    ['waiting', ['clear']],
    ['ready', ['clear']],
    ['notFound', ['teardown', 'error:channel_not_found']],
    ['expired', ['teardown', 'error:channel_expired']],
    ['refused', ['error:invalid_pair_secret']],
    ['serverError', ['error:status_500']],
  ])('%s -> %j', async (route, effects) => {
    installFakeFetch({ 'GET /api/pairing/channel/status': statusRoutes[route] });
    const { host, log } = recordingHost();
    await checkAddDeviceStatus(host);
    expect(log).toEqual(effects);
  });

  it('reports a reply that is not JSON, or no answer, and keeps the flow', async () => {
    const { host, log } = recordingHost();
    installFakeFetch({ 'GET /api/pairing/channel/status': statusRoutes.notJson });
    await checkAddDeviceStatus(host);
    installFakeFetch({ 'GET /api/pairing/channel/status': statusRoutes.noAnswer });
    await checkAddDeviceStatus(host);
    expect(log).toHaveLength(2);
    expect(log[0]).toMatch(/^error:.*JSON/);
    expect(log[1]).toMatch(/^error:Failed to fetch/);
  });

  it("asks for the host's current channel with its secret", async () => {
    const fetch = installFakeFetch({ 'GET /api/pairing/channel/status': statusRoutes.waiting });
    const { host } = recordingHost();
    await checkAddDeviceStatus({ ...host, channelId: 'other-channel', pollSecret: 'ef'.repeat(32) });
    expect(fetch.requests[0].url.searchParams.get('channel_id')).toBe('other-channel');
    expect(fetch.requests[0].headers).toEqual({ 'x-pair-secret': 'ef'.repeat(32) });
  });
});

describe('checkReverseStatus', () => {
  function signInRoutes(overrides: Record<string, Route> = {}) {
    return installFakeFetch({
      'GET /api/pairing/channel/status': statusRoutes.ready,
      'POST /api/auth/desktop/exchange': () => json({ user: { id: USER.id }, auth: { email: USER.email, email_otp: 'otp-1' } }),
      'POST /auth/v1/verify': () => json(authSessionBody('rt-paired')),
      ...overrides,
    });
  }

  it('"ready" with a code: tears down, exchanges the code, saves the session, tells main with the toast, closes', async () => {
    const fetch = signInRoutes();
    const { host, log } = recordingHost();
    await checkReverseStatus(host);

    expect(log).toEqual(['clear', 'teardown', 'close']);
    expect(fetch.to('POST /api/auth/desktop/exchange').map((r) => r.body)).toEqual(['{"code":"desktop-code-1"}']);
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-paired', user: { id: USER.id, email: USER.email } });
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([
      { target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in and paired successfully!' } },
    ]);
  });

  it.each<[keyof typeof statusRoutes, string[]]>([
    ['readyNoCode', ['clear']],
    ['readyEmptyCode', ['clear']],
    ['paired', ['clear']],
    ['waiting', ['clear']],
    ['notFound', ['teardown', 'error:channel_not_found']],
    ['expired', ['teardown', 'error:channel_expired']],
    ['serverError', ['error:status_500']],
  ])('%s -> %j, nothing exchanged', async (route, effects) => {
    const fetch = signInRoutes({ 'GET /api/pairing/channel/status': statusRoutes[route] });
    const { host, log } = recordingHost();
    await checkReverseStatus(host);
    expect(log).toEqual(effects);
    expect(fetch.to('POST /api/auth/desktop/exchange')).toEqual([]);
  });

  it.each([
    ['a refused code', { 'POST /api/auth/desktop/exchange': status({ error: 'invalid_code' }, 400) }, 'invalid_code'],
    ['a refusal with an empty message', { 'POST /api/auth/desktop/exchange': status({ message: '', error: 'x' }, 400) }, ''],
    ['a refused one-time token', { 'POST /auth/v1/verify': status({ code: 'otp_expired', message: 'Token has expired or is invalid' }, 403) }, 'Token has expired or is invalid'],
  ])('%s: the flow stays stopped, nothing is saved or sent', async (_name, overrides, text) => {
    signInRoutes(overrides);
    const { host, log } = recordingHost();
    await checkReverseStatus(host);
    expect(log).toEqual(['clear', 'teardown', `error:${text}`]);
    expect(file.saved.desktop_session).toBeUndefined();
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([]);
  });

  it('a failing event or close is shown; the saved session stays', async () => {
    signInRoutes();
    bridge.handle('plugin:event|emit_to', () => {
      throw 'Command plugin:event|emit_to not allowed by ACL';
    });
    const first = recordingHost();
    await checkReverseStatus(first.host);
    expect(first.log).toEqual(['clear', 'teardown', 'error:Command plugin:event|emit_to not allowed by ACL']);
    expect(file.saved.desktop_session).toBeDefined();

    bridge.handle('plugin:event|emit_to', () => null);
    const second = recordingHost();
    await checkReverseStatus({
      ...second.host,
      closeWindow: () => Promise.reject('window qr-pairing not found'),
    });
    expect(second.log).toEqual(['clear', 'teardown', 'error:window qr-pairing not found']);
  });

  it('two checks that both see "ready" sign in once', async () => {
    const gate = deferred<void>();
    const fetch = signInRoutes({
      'GET /api/pairing/channel/status': async () => {
        await gate.promise;
        return json({ status: 'ready', code: `code-${fetch.requests.length}` });
      },
    });
    const { host, log } = recordingHost();
    const both = Promise.all([checkReverseStatus(host), checkReverseStatus(host)]);
    gate.resolve();
    await both;
    expect(fetch.to('POST /api/auth/desktop/exchange')).toHaveLength(1);
    expect(log.filter((entry) => entry === 'close')).toHaveLength(1);
  });
});
