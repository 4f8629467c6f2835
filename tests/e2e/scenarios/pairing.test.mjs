// Pairing with the phone as a person meets it: the popover's QR button
// shows a code that a camera can read (decoded here from the window's
// pixels), the phone's scan signs a fresh desktop in and closes the window;
// signed in, the window adds the device, says when its code has expired and
// gives a new one, is not fooled by a "paired" broadcast that anyone who read
// the code can send, says when the server cannot be reached until it can
// again, offers Try again when the service refuses a new code, and shows a
// code when the program starts after its token expired. Then the settings window while signed in (the device name, a switch
// and a download folder chosen in the folder picker, both kept across a
// restart, Check) and the help window's two links, which open the web
// service's pages in the browser.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { activate, keys, meanBrightness, typeText, windowByTitle } from '../lib/desktop.mjs';
import { backendOrigin } from '../lib/env.mjs';
import { readQrCode } from '../lib/qr.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

const EMAIL = 'grace@example.test';
const PAYLOAD = /^zorvu:\/\/p\?c=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$/;
const EXPIRED = 'This pairing code has expired. Start a new one.';
let rig, installation, program, phone;

before(async () => {
  // The backend keeps its state on disk so that it can be stopped and started again.
  rig = await Rig.start('pairing', { keepBackendState: true });
  phone = await rig.backend.control('POST', 'users', { email: EMAIL });
  installation = await rig.installation('desktop');
  installation.useRecordingBrowser();
});
after(async () => {
  await rig?.backend.control('POST', 'clock', { offset_ms: 0 }).catch(() => undefined);
  await rig?.close();
});

const devices = () => rig.backend.devices(phone.session.access_token);

/** The popover's QR button: the pairing window shown. */
async function showPairingWindow() {
  await program.openFromPopover('#header-qr-btn', 'qr-pairing');
  await program.scanWindows(); // the window is made anew after a pairing closed it
}

const waitCodeDrawn = () =>
  program.waitIn('qr-pairing', 'the QR code to be drawn', 'return !!document.querySelector("#qr-code svg")', { timeout: 20000 });

/** The pairing window shown with its code drawn. */
async function openPairingWindow() {
  await showPairingWindow();
  await waitCodeDrawn();
}

/** What the pairing window shows besides the code; `filled`: its body reaches the window's bottom. */
const pairingTexts = () => program.eval('qr-pairing', `
  const text = (s) => document.querySelector(s)?.textContent.trim() ?? null;
  return { title: text('.pairing-window-title'), instruction: text('.pairing-qr-instruction'), validity: text('.pairing-timer-row'),
           filled: Math.round(document.querySelector('.pairing-window-body').getBoundingClientRect().bottom) >= innerHeight };`);

/** The status checks of pairing channels the backend has answered 200. */
const answeredStatusChecks = async () =>
  (await rig.backend.requests()).filter((r) => r.method === 'GET' && r.path === '/api/pairing/channel/status' && r.status === 200).length;

const statusLine = () => program.eval('qr-pairing', `
  const line = document.getElementById('pairing-network-status');
  return { text: line.textContent, error: line.classList.contains('pairing-network-status--error') };`);

/**
 * Reads the code from a screenshot of the window, as a phone's camera
 * would, once its square is painted (neither blank nor all dark: a window
 * just shown may not have painted yet); the payload and its channel id.
 */
async function scanCode(name) {
  const region = await program.eval('qr-pairing', `
    const r = document.querySelector('#qr-code svg').getBoundingClientRect(), k = devicePixelRatio;
    return { x: Math.round(r.x * k), y: Math.round(r.y * k), width: Math.round(r.width * k), height: Math.round(r.height * k) };`);
  assert.ok(region.width >= 200 && Math.abs(region.width - region.height) <= 1, `the code is a square of 200 px or more: ${JSON.stringify(region)}`);
  let seen;
  const payload = await waitFor(`a readable code in ${name}`, async () => {
    const file = await program.screenshot('qr-pairing', name);
    const brightness = await meanBrightness(file, region);
    seen = { file, brightness };
    return brightness > 0.3 && brightness < 0.9 ? readQrCode(file, region) : null;
  }, { timeout: 10000, interval: 200 }).catch((err) => assert.fail(`${err.message}; last screenshot ${JSON.stringify(seen)}`));
  const m = PAYLOAD.exec(payload);
  assert.ok(m, `the payload is a pairing link: ${payload}`);
  return { payload, channelId: m[1] };
}

describe('pairing with the phone', () => {
  test('signed out: the QR button shows a readable code, and the phone\'s scan signs this desktop in', async () => {
    program = await rig.program(installation, 'first-run');
    await program.showPopover();
    assert.equal(await program.accountText(), null);
    await openPairingWindow();
    assert.deepEqual(await pairingTexts(), {
      title: 'Pair new device',
      instruction: 'If your phone is signed in, scan to pair and sign in.',
      validity: 'Valid for 5 minutes',
      filled: true,
    });
    const { channelId } = await scanCode('pairing-1-signed-out-code');

    // The phone scans it: the backend knows the channel and makes it ready.
    assert.deepEqual(await rig.backend.control('POST', 'pairing/claim', { channel_id: channelId, email: EMAIL }),
      { status: 'ready', channel_id: channelId });
    await waitFor('the pairing window to close', async () => !(await program.scanWindows()).has('qr-pairing'), { timeout: 20000 });
    await rig.notifications.waitFor('of the sign-in', (s) => s === 'Signed in and paired successfully!');
    await program.showPopover();
    await program.waitSignedIn(EMAIL);
    await program.waitIn('main', 'the logo drawn', 'const i = document.querySelector(".app-icon-img"); return !!i && i.complete && i.naturalWidth > 0');
    await program.screenshot('main', 'pairing-2-signed-in');
    const desktop = await waitFor('the desktop in /api/devices', async () => (await devices()).find((d) => d.type === 'desktop'));
    assert.equal(desktop.is_active, true);
    assert.equal(await program.storeValue('desktop_device_row_id'), desktop.id);
  });

  let fresh;
  test('signed in: the window adds a device; an expired code says so, the phone is refused, Refresh gives a new code', async () => {
    await openPairingWindow();
    assert.equal((await pairingTexts()).instruction, 'Scan this code with Zorvu on your phone.');
    const { channelId: old } = await scanCode('pairing-3-add-device-code');
    const codeTop = () => program.eval('qr-pairing', 'return document.querySelector(".pairing-qr-white").getBoundingClientRect().top');
    const topBefore = await codeTop();

    await rig.backend.control('POST', 'clock', { advance_ms: 6 * 60 * 1000 });
    try {
      await waitFor('the expiry on the status line', async () => {
        const line = await statusLine();
        return line.text === EXPIRED && line.error;
      }, { timeout: 15000 });
      await assert.rejects(rig.backend.control('POST', 'pairing/claim', { channel_id: old, email: EMAIL }), /410.*channel_expired/);
    } finally {
      await rig.backend.control('POST', 'clock', { offset_ms: 0 });
    }
    // The expired code stays on screen under the message, where it was.
    assert.equal(await program.eval('qr-pairing', 'return !!document.querySelector("#qr-code svg")'), true);
    assert.equal(await codeTop(), topBefore, 'the status line kept its height');
    await program.screenshot('qr-pairing', 'pairing-4-expired');

    await program.clickElement('qr-pairing', '#header-refresh-btn');
    fresh = await waitFor('a new code after Refresh', async () => {
      const ready = await program.eval('qr-pairing',
        'const b = document.getElementById("header-refresh-btn"); return !!b && !b.disabled && !!document.querySelector("#qr-code svg")');
      return ready ? scanCode('pairing-5-refreshed') : null;
    }, { timeout: 20000 });
    assert.notEqual(fresh.channelId, old);
    await waitFor('the status line cleared', async () => (await statusLine()).text === '', { timeout: 10000 });
  });

  test('a "paired" broadcast on the code\'s public channel, from anyone but the service, leaves the window open with its code', async () => {
    const seen = await answeredStatusChecks();
    await rig.backend.control('POST', 'broadcast', { topic: `pair:${fresh.channelId}`, event: 'pairing', payload: { e: 'paired' } });
    // The window checks with the service (at once and at its next polls), which still says "waiting".
    await waitFor('two status checks after the broadcast', async () => (await answeredStatusChecks()) >= seen + 2, { timeout: 15000 });
    assert.deepEqual(await program.eval('qr-pairing', `
      return { code: !!document.querySelector('#qr-code svg'), card: !!document.querySelector('.pairing-qr-paired-card'),
               instruction: getComputedStyle(document.querySelector('.pairing-qr-instruction')).display !== 'none' };`),
    { code: true, card: false, instruction: true });
    assert.equal(await program.isVisible('qr-pairing'), true, 'the window stays open');
    assert.equal((await statusLine()).error, false);
    assert.equal((await scanCode('pairing-6-after-spoofed-broadcast')).channelId, fresh.channelId);
  });

  test('with the backend stopped the window says so; started again, the phone pairs and the window closes', async () => {
    await rig.backend.stop();
    try {
      const down = await waitFor('the network failure on the status line', async () => {
        const line = await statusLine();
        return line.error && /Failed to fetch/.test(line.text) ? line : null;
      }, { timeout: 15000 });
      assert.doesNotMatch(down.text, /eyJ|[0-9a-f]{64}/, 'no token or poll secret on the status line');
      await program.screenshot('qr-pairing', 'pairing-7-offline');
    } finally {
      await rig.backend.start();
    }
    await waitFor('the status line cleared once the server answers', async () => !(await statusLine()).error, { timeout: 15000 });
    const before = (await devices()).map((d) => d.id);
    assert.deepEqual(await rig.backend.control('POST', 'pairing/claim', { channel_id: fresh.channelId, email: EMAIL }),
      { status: 'paired', channel_id: fresh.channelId });
    const paired = await program.waitIn('qr-pairing', 'the paired card', `
      const card = document.querySelector('.pairing-qr-paired-card');
      if (!card) return null;
      const shown = (s) => getComputedStyle(document.querySelector(s)).display !== 'none';
      return { title: card.querySelector('.pairing-qr-paired-title').textContent, sub: card.querySelector('.pairing-qr-paired-sub').textContent,
               instruction: shown('.pairing-qr-instruction'), validity: shown('.pairing-timer-row'), status: document.getElementById('pairing-network-status').textContent };`,
    { timeout: 10000 });
    assert.deepEqual(paired, {
      title: 'Device paired',
      sub: 'This desktop is on your account. You can close this window.',
      instruction: false,
      validity: false,
      status: '',
    });
    // The card stands for 750 ms before the window closes: catch it if we can.
    await program.screenshot('qr-pairing', 'pairing-8-paired').catch(() => undefined);
    await waitFor('the pairing window to close', async () => !(await program.scanWindows()).has('qr-pairing'), { timeout: 10000 });
    // The desktop was on the account already: it stays the one row it was.
    assert.deepEqual((await devices()).map((d) => d.id), before);
  });

  test('a new code the service refuses shows the error view; Try again gets a code', async () => {
    const message = 'Pairing is down for maintenance.';
    await rig.backend.control('POST', 'faults', {
      path: '/api/pairing/channel/start', method: 'POST', status: 503, body: { error: 'unavailable', message }, count: 1,
    });
    await showPairingWindow();
    const view = await program.waitIn('qr-pairing', 'the error view', `
      const box = document.querySelector('.pairing-window-card--error .pairing-qr-error');
      if (!box) return null;
      const body = document.querySelector('.pairing-window-body').getBoundingClientRect(), r = box.getBoundingClientRect();
      return { text: box.textContent, retry: document.getElementById('pairing-retry-btn')?.textContent ?? null, refresh: !!document.getElementById('header-refresh-btn'),
               filled: Math.round(body.bottom) >= innerHeight, centred: r.top - body.top > (body.bottom - body.top) / 4 };`);
    // The message and Try again stand in the middle of the window's body, which fills the window.
    assert.deepEqual(view, { text: message, retry: 'Try again', refresh: false, filled: true, centred: true });
    await program.screenshot('qr-pairing', 'pairing-9-start-refused');
    await program.clickElement('qr-pairing', '#pairing-retry-btn');
    await waitCodeDrawn();
    await scanCode('pairing-10-after-try-again');
  });

  test('started after its access token expired (closed for over an hour), the pairing window shows a code', async () => {
    await program.quitFromTrayMenu();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
    await rig.backend.control('POST', 'clock', { advance_ms: 61 * 60 * 1000 });
    try {
      await rig.backend.control('DELETE', 'records');
      program = await rig.program(installation, 'token-expired');
      // The popover's first requests meet the stored token refused and
      // refresh it; the pairing window loads its page after the popover's
      // first complete view, and so after that.
      const requests = (method, path) => rig.backend.requests().then((all) => all.filter((r) => r.method === method && r.path === path).map((r) => r.status));
      const devices = await waitFor('the popover\'s device list asked for again', async () => {
        const statuses = await requests('GET', '/api/devices');
        return statuses.includes(200) ? statuses : null;
      }, { timeout: 20000 });
      assert.deepEqual(devices.slice(0, 2), [401, 200], 'the stored token was refused, and the popover asked again with a refreshed one');
      await openPairingWindow();
      assert.equal((await pairingTexts()).instruction, 'Scan this code with Zorvu on your phone.');
      await scanCode('pairing-11-after-token-expiry');
      assert.deepEqual(await requests('POST', '/api/pairing/channel/start'), [200], 'the window started its channel once, with the refreshed token');
    } finally {
      await rig.backend.control('POST', 'clock', { offset_ms: 0 });
    }
  });
});

/**
 * Waits until window `label` has fitted its height to its content (the
 * element `selector`): the content ends inside the window, with no more than
 * the margins below it. The page sizes its window from animation frames.
 */
function waitFitted(label, selector) {
  return program.waitIn(label, `${label} fitted to its content`, `
    const bottom = document.querySelector(arguments[0]).getBoundingClientRect().bottom;
    return bottom <= innerHeight && innerHeight - bottom <= 24;`, { args: [selector] });
}

describe('settings and help while signed in', () => {
  const autoDownload = () => program.eval('settings', `
    return { checked: document.getElementById('auto-download').checked, stored: JSON.parse(localStorage.getItem('zorvu-settings') || 'null') };`);
  const folderButton = () => program.eval('settings', 'return document.getElementById("change-download-path").textContent');

  test('settings: the device name as registered; Auto Download and a picked folder kept across a restart; Check says there is no update channel', async () => {
    await program.settingsFromTrayMenu();
    await program.waitVisible('settings');
    const desktop = (await devices()).find((d) => d.type === 'desktop');
    await program.waitIn('settings', 'the device name', 'return document.getElementById("device-name").textContent === arguments[0]', { args: [desktop.name] });
    assert.deepEqual(await autoDownload(), { checked: false, stored: null });
    const version = await program.eval('settings', 'return window.__ZORVU_IPC__.invoke("plugin:app|version", {})');
    assert.deepEqual(await program.eval('settings', `
      const text = (id) => document.getElementById(id).textContent.trim();
      return { folder: text('change-download-path'), version: document.getElementById('check-updates').closest('.setting-item').querySelector('.setting-desc').textContent };`),
    { folder: 'Default (Downloads)', version: `Zorvu v${version}` });

    await program.clickElement('settings', 'label.toggle:has(#auto-download)');
    await program.waitIn('settings', 'the switch on', 'return document.getElementById("auto-download").checked');
    // Launch at Login is whether the autostart entry is there: none in a fresh home.
    assert.deepEqual(await autoDownload(), {
      checked: true,
      stored: { launchAtLogin: false, showNotifications: true, autoDownload: true, downloadPath: '~/Downloads' },
    });

    // Download Location: the folder picker, used with the keyboard (type the path, Return).
    const folder = path.join(installation.home, 'Received');
    mkdirSync(folder, { recursive: true });
    await program.clickElement('settings', '#change-download-path');
    const picker = await waitFor('the folder picker', () => windowByTitle(program.app.pid, 'Choose download folder'), { timeout: 10000 });
    await activate(picker);
    await keys('ctrl+l');
    await typeText(`${folder}/`);
    await keys('Return');
    await program.waitIn('settings', 'the chosen folder on the button', 'return document.getElementById("change-download-path").textContent === arguments[0]', { args: [folder] });
    assert.equal((await autoDownload()).stored.downloadPath, folder);

    const seen = rig.notifications.strings().length;
    await program.clickElement('settings', '#check-updates');
    await rig.notifications.waitFor('about updates', (s, i) => i >= seen && s === 'Checked for updates (no update channel configured yet).');
    await waitFitted('settings', '.settings-window');
    await program.screenshot('settings', 'pairing-12-settings');

    await program.quitFromTrayMenu();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
    program = await rig.program(installation, 'restart');
    await program.settingsFromTrayMenu();
    await program.waitVisible('settings');
    assert.equal((await autoDownload()).checked, true);
    assert.equal(await folderButton(), folder);
    await waitFitted('settings', '.settings-window');
    await program.screenshot('settings', 'pairing-13-settings-after-restart');
  });

  test('help: View Full Help Center and Send Feedback open the web service\'s pages in the browser', async () => {
    await program.showPopover();
    await program.waitSignedIn(EMAIL);
    await program.openFromPopover('#help-btn', 'help');
    await waitFitted('help', '.help-window');
    await program.screenshot('help', 'pairing-14-help');
    for (const [button, page] of [['#help-open-full', '/help'], ['#help-send-feedback', '/contact']]) {
      const count = installation.openedUrls().length;
      await program.clickElement('help', button);
      const url = await waitFor(`the browser to be given ${page}`, () => installation.openedUrls()[count], { timeout: 10000 });
      assert.equal(url, `${backendOrigin}${page}`);
      const res = await fetch(url);
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-type'), /^text\/html/);
    }
    assert.equal(await program.isVisible('help'), true, 'the help window stays open');
    await program.quitFromPopover();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
  });
});
