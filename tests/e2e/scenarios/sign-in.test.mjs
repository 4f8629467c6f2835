// Sign-in as a person does it, against the local backend: the sign-in
// window from the popover, the code from the mailbox, the session kept
// across a restart, this desktop registered, a sign-in link on the command
// line of a fresh installation, a refresh after the token's expiry, the
// session kept while the server cannot be reached, and a store file that
// holds no token or key in clear text.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../lib/desktop.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

const EMAIL = 'ada@example.test';
let rig, installation, program, phone;

before(async () => {
  rig = await Rig.start('sign-in');
  // The account exists already (made on the phone): the phone's session
  // reads the account's devices.
  phone = await rig.backend.control('POST', 'users', { email: EMAIL });
  installation = await rig.installation('desktop');
});
after(() => rig?.close());

const devices = () => rig.backend.devices(phone.session.access_token);

describe('sign-in', () => {
  test('the sign-in window from the popover, the code from the mailbox', async () => {
    program = await rig.program(installation, 'first-run');
    await program.showPopover();
    assert.equal(await program.accountText(), null);
    await program.clickElement('main', '#sign-in-btn');
    await program.waitVisible('auth');
    await program.waitForWindows(['auth']);
    await rig.backend.clearMailbox();
    await program.typeInto('auth', '#auth-email', EMAIL);
    await program.screenshot('auth', 'sign-in-1-email');
    await program.clickElement('auth', '#auth-email-submit');
    const code = await rig.backend.waitForCode(EMAIL);
    await program.waitIn('auth', 'the code step', 'return !!document.querySelector("#auth-otp")');
    await program.typeInto('auth', '#auth-otp', code);
    await program.screenshot('auth', 'sign-in-2-code');
    await program.clickElement('auth', '#auth-otp-submit');
    // The window closes itself once signed in.
    await waitFor('the sign-in window to close', async () => !(await program.scanWindows()).has('auth'), { timeout: 20000 });
    await program.showPopover();
    await program.waitSignedIn(EMAIL);
    await program.screenshot('main', 'sign-in-3-signed-in');
  });

  test('this desktop is registered and listed by GET /api/devices', async () => {
    const desktop = await waitFor('the desktop in /api/devices', async () => (await devices()).find((d) => d.type === 'desktop'));
    assert.match(desktop.platform, /^linux/);
    assert.equal(desktop.is_active, true);
    assert.match(desktop.public_key, /^[A-Za-z0-9+/]{43}=$/);
    assert.equal(await program.storeValue('desktop_device_row_id'), desktop.id);
  });

  test('a restart with the same home is still signed in, as the same device', async () => {
    const before = await devices();
    await program.quitFromPopover();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
    program = await rig.program(installation, 'restart');
    await program.showPopover();
    await program.waitSignedIn(EMAIL);
    assert.equal(await program.scanWindows().then((w) => w.has('auth')), false);
    // Registration again after the restart keeps the one row.
    await waitFor('the device row seen again', async () => (await program.storeValue('desktop_device_row_id')) !== null);
    const after = await devices();
    assert.deepEqual(after.map((d) => d.id), before.map((d) => d.id));
  });

  test('past the token\'s expiry (the backend\'s clock) the session is refreshed, not signed out', async () => {
    const old = await program.storeValue('desktop_session');
    assert.ok(old?.access_token, 'a stored session');
    await rig.backend.control('DELETE', 'records');
    await rig.backend.control('POST', 'clock', { advance_ms: 2 * 3600 * 1000 });
    try {
      await program.reopenPopover();
      const fresh = await waitFor('a refreshed session in the store', async () => {
        const s = await program.storeValue('desktop_session');
        return s && s.access_token !== old.access_token ? s : null;
      }, { timeout: 20000 });
      assert.notEqual(fresh.refresh_token, old.refresh_token);
      const refreshes = (await rig.backend.requests()).filter((r) => r.path === '/auth/v1/token' && r.method === 'POST');
      assert.ok(refreshes.length >= 1 && refreshes.every((r) => r.status === 200), JSON.stringify(refreshes));
      await program.waitSignedIn(EMAIL);
    } finally {
      await rig.backend.control('POST', 'clock', { offset_ms: 0 });
    }
  });

  test('a zorvu: link with a desktop code on the command line signs in a fresh installation', async () => {
    const fresh = await rig.installation('fresh');
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
    const linked = await rig.program(fresh, 'deep-link', { args: [`zorvu://auth/callback?code=${code}`] });
    await linked.showPopover();
    await linked.waitSignedIn(EMAIL);
    await linked.screenshot('main', 'sign-in-4-deep-link');
    await waitFor('both desktops registered', async () => (await devices()).filter((d) => d.type === 'desktop').length === 2);
    await linked.quitFromPopover();
    assert.deepEqual(await linked.waitExit(), { code: 0, signal: null });
  });

  test('with the backend stopped the session is kept and the popover says it cannot reach the server', async () => {
    const session = await program.storeValue('desktop_session');
    const secretKey = await program.storeValue('desktop_transfer_nacl_secret_b64');
    assert.ok(secretKey, 'a transfer key pair in the store');
    await rig.backend.stop();
    const seen = rig.notifications.strings().length;
    await program.reopenPopover();
    const text = await rig.notifications.waitFor('about the network', (s, i) => i >= seen && /network|reach|Failed to fetch/i.test(s));
    assert.doesNotMatch(text, /token|eyJ/);
    await screenshot('sign-in-5-offline');
    await program.waitSignedIn(EMAIL);
    assert.deepEqual(await program.storeValue('desktop_session'), session);

    // The store file: sealed, private, without the tokens or the key in clear text.
    const bytes = installation.readAuthStore();
    assert.ok(bytes && bytes.length > 0, 'the store file exists');
    assert.equal(statSync(installation.authStoreFile).mode & 0o777, 0o600);
    const text8 = bytes.toString('latin1');
    for (const [what, secret] of [
      ['access token', session.access_token],
      ['refresh token', session.refresh_token],
      ['transfer secret key', secretKey],
      ['the session key name', 'desktop_session'],
    ])
      assert.equal(text8.includes(secret), false, `${what} in clear text in the store file`);

    await program.quitFromTrayMenu();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
  });
});
