// Every window of the running program, opened the way a person opens it
// where the signed-out program has a way: a few key rules of the one
// stylesheet as the web view computed them, no inline script or event
// attribute in any page and no policy violation on the console, and a
// screenshot of each window for review.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../lib/desktop.mjs';
import { Rig } from '../lib/rig.mjs';

let rig, program, desktopInstallation;
const opened = new Set();

before(async () => {
  rig = await Rig.start('frame');
  desktopInstallation = await rig.installation('desktop');
  program = await rig.program(desktopInstallation, 'desktop');
});
after(() => rig?.close());

// Reads computed values in a window: `probes` maps a name to [selector, property].
async function computed(label, probes) {
  return program.eval(label, `
    const out = {};
    for (const [name, [selector, property]] of Object.entries(arguments[0])) {
      const el = document.querySelector(selector);
      out[name] = el ? getComputedStyle(el).getPropertyValue(property) : 'missing: ' + selector;
    }
    return out;`, probes);
}

// What the page's policy would refuse: inline scripts and on... attributes
// in the document, and the violations reported since the listener went in.
async function inlineContent(label) {
  return program.eval(label, `
    const scripts = [...document.scripts].filter((s) => !s.src).length;
    const handlers = [...document.querySelectorAll('*')].flatMap((el) =>
      [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => el.tagName.toLowerCase() + '[' + a.name + ']'));
    return { scripts, handlers, violations: window.__e2eViolations || [] };`);
}

async function watchViolations(label) {
  await program.eval(label, `
    if (!window.__e2eViolations) {
      window.__e2eViolations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__e2eViolations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline')));
    }
    return true;`);
}

async function checkWindow(label, probes, expected) {
  await program.waitVisible(label);
  await program.waitForWindows([label]);
  await watchViolations(label);
  const values = await computed(label, probes);
  assert.deepEqual(values, expected, `computed styles in ${label}`);
  const inline = await inlineContent(label);
  assert.deepEqual(inline, { scripts: 0, handlers: [], violations: [] }, `inline content in ${label}`);
  await program.screenshot(label, `frame-${label}`);
  opened.add(label);
}

describe('the windows of the signed-out program', () => {
  test('main: the popover from the tray icon', async () => {
    await program.showPopover();
    await checkWindow('main', {
      popupWidth: ['.menu-popup', 'width'],
      popupBackground: ['.menu-popup', 'background-color'],
      signIn: ['#sign-in-btn', 'display'],
    }, { popupWidth: '320px', popupBackground: 'rgba(30, 30, 30, 0.95)', signIn: 'flex' });
    await screenshot('frame-desktop-popover');
  });

  test('help: Help Center of the popover', async () => {
    await program.openFromPopover('#guest-help-btn', 'help');
    await checkWindow('help', {
      html: ['html', 'background-color'],
      body: ['body', 'background-color'],
    }, { html: 'rgb(0, 0, 0)', body: 'rgb(0, 0, 0)' });
  });

  test('qr-pairing: the header\'s QR button', async () => {
    await program.openFromPopover('#header-qr-btn', 'qr-pairing');
    await checkWindow('qr-pairing', { body: ['body', 'background-color'] }, { body: 'rgb(44, 44, 46)' });
  });

  test('settings: Settings... of the tray menu', async () => {
    await program.settingsFromTrayMenu();
    await checkWindow('settings', {
      html: ['html', 'background-color'],
      body: ['body', 'background-color'],
    }, { html: 'rgb(28, 28, 30)', body: 'rgb(28, 28, 30)' });
  });

  test('auth: Sign in of the popover', async () => {
    await program.openFromPopover('#sign-in-btn', 'auth');
    await checkWindow('auth', {
      body: ['body', 'background-color'],
      app: ['#app', 'background-color'],
      email: ['#auth-email', 'display'],
    }, { body: 'rgb(7, 9, 15)', app: 'rgb(7, 9, 15)', email: 'block' });
  });

  test('the popover\'s Quit ends the program with 0', async () => {
    await program.quitFromPopover();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
  });
});

describe('the windows of the signed-in program', () => {
  before(async () => {
    // Signed in by a sign-in link on the command line, as the phone's
    // "sign in on desktop" gives one.
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: 'frame@example.test' });
    program = await rig.program(desktopInstallation, 'desktop-signed-in', { args: [`zorvu://auth/callback?code=${code}`] });
    await program.showPopover();
    await program.waitIn('main', 'the account strip', 'return !!document.querySelector(".account-strip")', { timeout: 20000 });
  });

  test('main: the signed-in popover', async () => {
    await checkWindow('main', {
      popupWidth: ['.menu-popup', 'width'],
      popupBackground: ['.menu-popup', 'background-color'],
      strip: ['.account-strip', 'display'],
      updateButtonBorder: ['#check-updates-btn', 'border-top-style'],
    }, { popupWidth: '320px', popupBackground: 'rgba(30, 30, 30, 0.95)', strip: 'block', updateButtonBorder: 'none' });
    await screenshot('frame-desktop-popover-signed-in');
  });

  test('transfer-history: Transfer History of the signed-in popover; th-body is what scrolls', async () => {
    await program.openFromPopover('#history-btn', 'transfer-history');
    await checkWindow('transfer-history', {
      body: ['body', 'background-color'],
      bodyOverflow: ['.th-body', 'overflow-y'],
      frame: ['.transfer-history-window', 'height'],
    }, { body: 'rgb(28, 28, 30)', bodyOverflow: 'auto', frame: await program.eval('transfer-history', 'return innerHeight + "px"') });
    // The page itself never scrolls: the frame is the window's height.
    const page = await program.eval('transfer-history',
      'const e = document.scrollingElement; return { scrolls: e.scrollHeight > e.clientHeight, thBody: !!document.querySelector(".th-body") }');
    assert.deepEqual(page, { scrolls: false, thBody: true });
  });

  test('settings: the popover\'s Settings button', async () => {
    await program.openFromPopover('#settings-btn', 'settings');
    await checkWindow('settings', { body: ['body', 'background-color'] }, { body: 'rgb(28, 28, 30)' });
  });

  test('send: Quick Send "Send text" of the popover', async () => {
    await program.openFromPopover('#menu-qs-text', 'send');
    // Quick Send makes the window reload its session and the account's
    // devices: signed in, the banner is gone and the list is loaded (this
    // account has no other device).
    await program.waitIn('send', 'the send window signed in and loaded', `
      const list = document.querySelector('.send-device-list');
      return !document.querySelector('.send-banner-error') && !!list && list.textContent.trim() === 'No other devices available';`);
    await checkWindow('send', { body: ['body', 'background-color'] }, { body: 'rgb(0, 0, 0)' });
  });

  // The receive window opens for an incoming transfer (the transfer
  // scenarios reach it that way); here the shell shows it as it is.
  test('receive: shown by the shell', async () => {
    await program.showWindow('receive');
    await checkWindow('receive', { body: ['body', 'background-color'] }, { body: 'rgb(28, 28, 30)' });
  });

  test('no page broke its policy (console), and Quit of the popover exits 0', async () => {
    await program.quitFromPopover();
    assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
    assert.equal(opened.size, 8, `windows checked: ${[...opened].join(', ')}`);
    const refused = rig.programs.flatMap((p) => p.consoleLines()).filter((l) => /Content Security Policy|Refused to/i.test(l));
    assert.deepEqual(refused, []);
    await screenshot('frame-desktop-all');
  });
});
