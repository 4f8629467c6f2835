import nacl from 'tweetnacl';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { authSessionBody, FakeStoreFile, installFakeFetch, json, storedSession, type Route } from './fixtures';

type Identity = typeof import('../../src/session/device-identity');
let identity: Identity;
let bridge: FakeBridge;
let file: FakeStoreFile;

const DEVICE_INFO = { name: 'PC', platform: 'windows', version: '10.0.19045' };

/** A window that has just loaded the page, on the process's one store file. */
async function loadWindowModules(): Promise<Identity> {
  vi.resetModules();
  return import('../../src/session/device-identity');
}

async function openWindow(initial: Record<string, unknown> = {}, deviceInfo: () => unknown = () => DEVICE_INFO) {
  identity = await loadWindowModules();
  file = new FakeStoreFile(initial);
  bridge = file.install(installFakeBridge('main')).handle('get_device_info', deviceInfo);
}

beforeEach(() => openWindow());

describe('getOrCreateInstallationId', () => {
  it.each([
    ['exactly 8 characters', 'abcdefgh'],
    ['white space around it', '  abcdefgh  '],
    ['any text of 8 or more', 'not-hex-at-all'],
  ])('keeps a stored id of %s as it is, without writing', async (_name, stored) => {
    await openWindow({ desktop_installation_id: stored });
    await expect(identity.getOrCreateInstallationId()).resolves.toBe(stored);
    expect(file.saves).toBe(0);
  });

  it.each([
    ['none', undefined],
    ['7 characters', 'abcdefg'],
    ['a number', 12345678],
    ['null', null],
  ])('replaces %s with a new 32-digit id, stored and saved', async (_name, stored) => {
    await openWindow(stored === undefined ? {} : { desktop_installation_id: stored });
    const id = await identity.getOrCreateInstallationId();
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(file.saved.desktop_installation_id).toBe(id);
    await expect(identity.getOrCreateInstallationId()).resolves.toBe(id);
  });

  it('two windows asking at the same time get the one id that was stored', async () => {
    const other = await loadWindowModules();
    const ids = await Promise.all([identity.getOrCreateInstallationId(), other.getOrCreateInstallationId(), identity.getOrCreateInstallationId()]);
    expect(new Set(ids).size).toBe(1);
    expect(file.saved.desktop_installation_id).toBe(ids[0]);
  });
});

describe('deviceNameAndPlatform', () => {
  it.each([
    ['the trimmed name, platform · version', { name: ' PC-1 ', platform: ' windows', version: '10.0.19045 ' }, ['PC-1', 'windows · 10.0.19045']],
    ['every kind of blank trimmed', { name: '\u00a0\u3000\ufeff\u2028\t\v\f PC \r\n\u2029\u2009', platform: 'windows', version: '10' }, ['PC', 'windows · 10']],
    ['characters that are not blanks kept', { name: '\u200bPC\u0085', platform: 'windows', version: '10' }, ['\u200bPC\u0085', 'windows · 10']],
    ['an empty version left out', { name: 'PC', platform: 'windows', version: '' }, ['PC', 'windows']],
    ['a blank name and null platform', { name: '  ', platform: null, version: '10' }, ['Desktop', '10']],
    ['missing members', { name: 'PC' }, ['PC', 'Desktop']],
    ['a member that is not text', { name: 'PC', platform: 7, version: '10' }, ['Desktop', 'Desktop']],
    ['an answer that is not an object', 'PC', ['Desktop', 'Desktop']],
    ['a list', ['PC'], ['Desktop', 'Desktop']],
  ])('%s', async (_name, answer, [deviceName, platformLabel]) => {
    await openWindow({}, () => answer);
    await expect(identity.deviceNameAndPlatform()).resolves.toEqual({ deviceName, platformLabel });
  });

  it('a failing command gives "Desktop" for both', async () => {
    await openWindow({}, () => {
      throw 'command get_device_info not found';
    });
    await expect(identity.deviceNameAndPlatform()).resolves.toEqual({ deviceName: 'Desktop', platformLabel: 'Desktop' });
  });
});

describe('fingerprint', () => {
  const zeros = '0'.repeat(32);
  it.each([
    ['Desk', zeros, 'RGVza3wwMDAwMDAwMDAwMDAwMDAwMDAw'],
    ['Büro', zeros, 'QsO8cm98MDAwMDAwMDAwMDAwMDAwMDAw'],
    ['PC', 'abcdefgh', 'UEN8YWJjZGVmZ2g6aUgIIRJF1DC8rnEq'],
    ['  ', '0123456789abcdef0123456789abcdef', 'RGVza3RvcHwwMTIzNDU2Nzg5YWJjZGVm'],
    [' Desk\t', zeros, 'RGVza3wwMDAwMDAwMDAwMDAwMDAwMDAw'],
    [undefined, zeros, 'RGVza3RvcHwwMDAwMDAwMDAwMDAwMDAw'],
  ])('name %j, installation id %j', async (name, id, fingerprint) => {
    await expect(identity.deviceFingerprint(name, id)).resolves.toBe(fingerprint);
  });

  it('an installation id that is blank or not text is read as "unknown"', async () => {
    const unknown = await identity.fingerprintFromText('PC|unknown');
    await expect(identity.deviceFingerprint('PC', '   ')).resolves.toBe(unknown);
    await expect(identity.deviceFingerprint('PC', 42)).resolves.toBe(unknown);
  });

  it('of this desktop uses the host name and the stored id trimmed', async () => {
    await openWindow({ desktop_installation_id: '  abcdefgh  ' });
    await expect(identity.computeDeviceFingerprint()).resolves.toBe('UEN8YWJjZGVmZ2g6aUgIIRJF1DC8rnEq');
  });
});

describe('registerDesktopDevice', () => {
  const session = storedSession(3600, 'rt-1');
  const registered: Route = () => json({ device: { id: 'row-1', name: 'PC' } });

  async function registerWith(route: Route, initial: Record<string, unknown> = {}) {
    await openWindow({ desktop_session: session, desktop_installation_id: ' abcdefgh ', ...initial });
    const fetch = installFakeFetch({ 'POST /api/devices/register-desktop': route, 'POST /auth/v1/token': () => json(authSessionBody('rt-2')) });
    const outcome = await identity.registerDesktopDevice(session).then(
      (id) => ({ id }),
      (err: Error) => ({ error: err.message }),
    );
    return { outcome, fetch };
  }

  it('posts the identity and the transfer public key, and saves the row id', async () => {
    const { outcome, fetch } = await registerWith(registered);
    expect(outcome).toEqual({ id: 'row-1' });
    const [request] = fetch.requests;
    expect(request.url.href).toBe('https://localhost:47443/api/devices/register-desktop');
    expect(request.headers).toEqual({ 'content-type': 'application/json', authorization: `Bearer ${session.access_token}` });
    const secret = file.saved.desktop_transfer_nacl_secret_b64 as string;
    const publicKey = nacl.box.keyPair.fromSecretKey(Uint8Array.from(atob(secret), (c) => c.charCodeAt(0))).publicKey;
    expect(request.body).toBe(
      JSON.stringify({
        installation_id: ' abcdefgh ',
        name: 'PC',
        platform: 'windows · 10.0.19045',
        device_fingerprint: 'UEN8YWJjZGVmZ2g6aUgIIRJF1DC8rnEq',
        transfer_public_key: btoa(String.fromCharCode(...publicKey)),
      }),
    );
    expect(file.saved.desktop_device_row_id).toBe('row-1');
  });

  it('sends the same body every time while nothing changed', async () => {
    await openWindow({ desktop_session: session });
    const fetch = installFakeFetch({ 'POST /api/devices/register-desktop': registered });
    await identity.registerDesktopDevice(session);
    await identity.registerDesktopDevice(session);
    expect(fetch.requests[1].body).toBe(fetch.requests[0].body);
  });

  it('after a 401 refreshes once and keeps the row id of the second answer', async () => {
    let answers = 0;
    const { outcome, fetch } = await registerWith(() =>
      answers++ === 0 ? json({ error: 'unauthorized' }, 401) : json({ device: { id: 'row-2' } }),
    );
    expect(outcome).toEqual({ id: 'row-2' });
    expect(fetch.to('POST /auth/v1/token')).toHaveLength(1);
    const renewed = file.saved.desktop_session as { access_token: string };
    expect(fetch.to('POST /api/devices/register-desktop')[1].headers.authorization).toBe(`Bearer ${renewed.access_token}`);
    expect(file.saved.desktop_device_row_id).toBe('row-2');
  });

  it.each([
    ['message and error', 409, '{"message":"Device limit reached.","error":"device_limit"}', 'Device limit reached.'],
    ['a message that is not text', 409, '{"message":5,"error":"device_limit"}', 'device_limit'],
    ['neither', 500, '{}', 'register_desktop_500'],
    ['JSON null', 502, 'null', 'register_desktop_502'],
    ['HTML', 503, '<html></html>', 'register_desktop_503'],
  ])('an error body with %s fails with %j', async (_name, status, body, message) => {
    const { outcome } = await registerWith(() => new Response(body, { status }), { desktop_device_row_id: 'row-old' });
    expect(outcome).toEqual({ error: message });
    expect(file.values.get('desktop_device_row_id')).toBe('row-old');
  });

  it.each(['{}', '{"device":null}', '{"device":{"id":""}}', '{"device":{"id":7}}', 'null', '{"device":"row-1"}'])(
    'a success body %s without a device id fails and keeps the stored row id',
    async (body) => {
      const { outcome } = await registerWith(() => new Response(body), { desktop_device_row_id: 'row-old' });
      expect(outcome).toEqual({ error: 'invalid_register_desktop_payload' });
      expect(file.values.get('desktop_device_row_id')).toBe('row-old');
    },
  );

  it('never fails for want of device information: the name is "Desktop"', async () => {
    await openWindow({ desktop_session: session, desktop_installation_id: '0123456789abcdef0123456789abcdef' }, () => {
      throw 'get_device_info failed';
    });
    const fetch = installFakeFetch({ 'POST /api/devices/register-desktop': registered });
    await identity.registerDesktopDevice(session);
    expect(JSON.parse(fetch.requests[0].body)).toMatchObject({
      name: 'Desktop',
      platform: 'Desktop',
      device_fingerprint: 'RGVza3RvcHwwMTIzNDU2Nzg5YWJjZGVm',
    });
    expect(bridge.callsOf('get_device_info')).toHaveLength(1);
  });

  it('reads the device information once: an unusable platform makes the shown name "Desktop", not the fingerprint\'s', async () => {
    await openWindow({ desktop_session: session, desktop_installation_id: '0123456789abcdef0123456789abcdef' }, () => ({
      name: 'PC',
      platform: 7,
      version: '10',
    }));
    const fetch = installFakeFetch({ 'POST /api/devices/register-desktop': registered });
    await identity.registerDesktopDevice(session);
    const body = JSON.parse(fetch.requests[0].body);
    expect(body).toMatchObject({ name: 'Desktop', platform: 'Desktop' });
    expect(body.device_fingerprint).toBe(await identity.deviceFingerprint('PC', '0123456789abcdef0123456789abcdef'));
    expect(body.device_fingerprint).toBe(await identity.computeDeviceFingerprint());
    expect(bridge.callsOf('get_device_info')).toHaveLength(2);
  });
});
