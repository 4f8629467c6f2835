// Transfers between two desktops of one account, and with its phone, as
// the user makes them: each desktop's popover lists the other online, and
// so does A's send window; Quick Send clicked the moment the popover shows
// opens the send window every time; Transfer History opened after the
// sign-in shows the account's (empty) list; Quick Send's send window sends
// a text, a link, a file and an image (both picked in the file dialog) from
// A to B, where the receive window opens by itself, copies the text and the
// link to the clipboard, saves the text and the file through the save
// dialog and opens the file, byte for byte; both Transfer History windows,
// opened again, list the sends; the phone (the control API) sends a text
// and an image to A; one send from A to B and the phone reaches both, each
// with its own envelope, and is one line of A's history, shown as soon as
// the history is opened.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { clipboardText, screenshot } from '../lib/desktop.mjs';
import { Phone } from '../lib/phone.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

const EMAIL = 'two-desktops@example.test';
const TEXT = 'Gate code for Thursday: 4471\nBring the café receipts.';
const LINK = 'https://example.test/plans/2027?draft=3#budget';
const FILE_NAME = 'Quarterly report (draft).pdf';
const FILE_BYTES = randomBytes(48 * 1024);
const IMAGE_NAME = 'whiteboard.png';

let rig, a, b, phone;
const deviceId = new Map(); // program -> its device row id

// A desktop of the account, signed in by a sign-in link on the command line.
async function desktop(name) {
  const installation = await rig.installation(name);
  const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
  const program = await rig.program(installation, name, { args: [`zorvu://auth/callback?code=${code}`] });
  deviceId.set(program, await waitFor(`${name} registered`, () => program.storeValue('desktop_device_row_id'), { timeout: 30000 }));
  return program;
}

before(async () => {
  rig = await Rig.start('transfer');
  await rig.backend.control('POST', 'users', { email: EMAIL });
  // One after the other: a desktop code's exchange gives a magic-link token,
  // and an account has one outstanding at a time (the newer voids the older).
  a = await desktop('a');
  b = await desktop('b');
});
after(() => rig?.close());

// Quick Send's button `button` on `from`'s popover, then the send window
// as it is once loaded for `kind`: signed in, the target chip selected.
async function openSend(from, button, kind, to) {
  await from.openFromPopover(button, 'send');
  await from.waitIn('send', `the send window loaded for ${kind}`, `
    const chip = document.querySelector('.send-device-chip[data-device-id="' + arguments[0] + '"]');
    const tab = document.querySelector('.send-type-tab-active');
    return !document.querySelector('.send-banner-error') && !!chip && chip.classList.contains('send-device-chip-selected') &&
      !!tab && tab.getAttribute('data-send-type') === arguments[1];`, { args: [deviceId.get(to), kind], timeout: 20000 });
}

// Send (to the targets selected, `to` among them), the notification
// "Sent", and the window hidden.
async function send(from, to) {
  await markReceiveView(to);
  const seen = rig.notifications.strings().length;
  await from.waitIn('send', 'Send enabled', 'const b = document.querySelector("#send-submit-btn"); return !!b && !b.disabled');
  await from.clickElement('send', '#send-submit-btn');
  await rig.notifications.waitFor('"Sent"', (s, i) => i >= seen && s === 'Sent');
  await from.waitVisible('send', false);
}

// Marks the view the receive window of `p` shows now: every transfer
// that comes in replaces the whole view, the mark with it. Right after the
// start the window may have no page yet (it loads after the popover's first
// complete view): nothing to mark.
async function markReceiveView(p) {
  if (!(await p.hasPage('receive'))) return;
  await p.eval('receive', 'document.querySelector(".receive-root").dataset.e2eSeen = "1"; return true');
}

// The receive window of `to`, shown, once it shows the content of a new
// transfer (not the view marked before, the decrypting view or an error);
// the header's title.
async function received(to, what) {
  await to.waitVisible('receive', true, 20000);
  return to.waitIn('receive', what, `
    const root = document.querySelector('.receive-root');
    if (!root || root.dataset.e2eSeen) return null;
    const error = document.querySelector('.receive-error-body');
    if (error) throw new Error('the receive window shows an error: ' + error.textContent);
    const title = document.querySelector('.receive-header-title');
    return title && document.querySelector('.receive-actions-bar') ? title.textContent : null;`, { timeout: 20000 });
}

// Makes a small program the installation's default application for
// `mimeType`: started with a file, it writes the file's path to `record`.
function defaultApplication(installation, mimeType, record) {
  const script = path.join(installation.root, 'note-opened-file');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" > '${record}'\n`, { mode: 0o755 });
  const apps = path.join(installation.dataHome, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'e2e-note-opened.desktop'),
    `[Desktop Entry]\nType=Application\nName=Note opened file\nExec="${script}" %f\nMimeType=${mimeType};\nNoDisplay=true\n`);
  writeFileSync(path.join(installation.configHome, 'mimeapps.list'), `[Default Applications]\n${mimeType}=e2e-note-opened.desktop\n`);
}

// A screenshot of a window once it has drawn two frames since the last change.
async function shot(p, label, name) {
  await p.eval(label, 'return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))))');
  return p.screenshot(label, name);
}

// The popover's window has taken the height of its content (the frame sync follows each render).
const popoverSettled = (p) =>
  p.waitIn('main', 'the popover to fit its content', `
    const shell = document.querySelector('.popover-shell');
    return !!shell && Math.abs(innerHeight - Math.ceil(shell.getBoundingClientRect().height)) <= 1;`);

const waitToast = (p, text) =>
  p.waitIn('receive', `the toast "${text}"`, 'return [...document.querySelectorAll(".receive-toast")].some((t) => t.textContent === arguments[0])', { args: [text] });

// The image of the receive window once decoded: its size, its name and the bytes of its data URL.
async function shownImage(p) {
  const image = await p.waitIn('receive', 'the received image decoded', `
    const img = document.querySelector('.receive-image-preview');
    if (!img || !img.complete || img.naturalWidth === 0) return null;
    return { width: img.naturalWidth, height: img.naturalHeight, src: img.src, name: document.querySelector('.receive-file-meta-line').textContent };`);
  const prefix = 'data:image/png;base64,';
  assert.ok(image.src.startsWith(prefix), image.src.slice(0, 40));
  return { width: image.width, height: image.height, name: image.name, bytes: image.src.slice(prefix.length) };
}

// Hides window `label` of `p`, as closing it does.
async function hideWindow(p, label) {
  await p.eval('main', 'return window.__ZORVU_IPC__.invoke("plugin:window|hide", {label: arguments[0]})', label);
  await p.waitVisible(label, false);
}

// The view the history's body shows now and every one it shows from now
// on, by its title ("list" for the lines, "" for the skeleton).
const watchHistoryViews = (p) => p.eval('transfer-history', `
  const body = document.querySelector('#th-body');
  const view = () => {
    const title = body.querySelector('.th-empty-title');
    return title ? title.textContent : body.querySelector('.th-list:not(.th-list-skeleton)') ? 'list' : '';
  };
  window.__e2eHistoryViews = [view()];
  new MutationObserver(() => window.__e2eHistoryViews.push(view())).observe(body, { childList: true });
  return true;`);

const previewText = (p, selector) => p.eval('receive', 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null', selector);

describe('two desktops of one account', () => {
  test('each popover lists the other desktop online, and itself as this device', async () => {
    for (const [me, other] of [[a, b], [b, a]]) {
      // Every redraw of the list from now on: the other desktop's state in it.
      await me.eval('main', `
        const id = arguments[0];
        window.__e2eOtherOnline = [];
        new MutationObserver(() => {
          const row = document.querySelector('#device-list .device-item[data-device-id="' + id + '"]');
          if (row) window.__e2eOtherOnline.push(row.querySelector('.device-status').classList.contains('online'));
        }).observe(document.body, { childList: true, subtree: true });
        return true;`, deviceId.get(other));
      await me.reopenPopover();
      const rows = await me.waitIn('main', `${me.name} to list ${other.name} online`, `
        const rows = [...document.querySelectorAll('#device-list .device-item[data-device-id]')].map((row) => ({
          id: row.getAttribute('data-device-id'),
          online: row.querySelector('.device-status').classList.contains('online'),
          meta: row.querySelector('.device-meta-text').textContent,
          self: !!row.querySelector('.device-this-badge'),
        }));
        const other = rows.find((r) => r.id === arguments[0]);
        return other && other.online ? rows : null;`, { args: [deviceId.get(other)], timeout: 20000 });
      assert.deepEqual(
        rows.map(({ id, self }) => ({ id, self })).sort((x, y) => x.id.localeCompare(y.id)),
        [{ id: deviceId.get(me), self: true }, { id: deviceId.get(other), self: false }].sort((x, y) => x.id.localeCompare(y.id)),
      );
      assert.equal(rows.find((r) => r.id === deviceId.get(other)).meta, 'Online');
      // Opening the popover restarts presence: the other desktop reads online
      // in every redraw meanwhile, not offline until its next beat.
      const states = await me.waitIn('main', 'redraws after presence restarted', 'const s = window.__e2eOtherOnline; return s.length >= 4 ? s : null', { timeout: 15000 });
      assert.deepEqual(states, states.map(() => true), `${other.name} as ${me.name}'s list showed it, redraw by redraw`);
      assert.equal(await me.eval('main', 'return document.querySelector(".app-status").textContent'), '2 devices');
      await popoverSettled(me);
      await shot(me, 'main', `transfer-1-${me.name}-devices`);
    }
  });

  test('A\'s send window shows B online, as A\'s popover does, for as long as it is open', async () => {
    await openSend(a, '#menu-qs-text', 'text', b);
    const online = `
      const name = document.querySelector('.send-device-chip[data-device-id="' + arguments[0] + '"] .send-device-chip-name');
      return { count: document.querySelector('.send-device-count')?.textContent, offline: !name || name.classList.contains('send-device-chip-name-offline') };`;
    await a.waitIn('send', 'B online in A\'s send window', `const s = (() => {${online}})(); return s.count === '1 device online' && !s.offline`,
      { args: [deviceId.get(b)], timeout: 10000 });
    await shot(a, 'send', 'transfer-2-a-send-b-online');
    // Past one online window of 5 s: B stays online while its pulses come in.
    for (let second = 0; second < 7; second += 1) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.deepEqual(await a.eval('send', online, deviceId.get(b)), { count: '1 device online', offline: false }, `after ${second + 1} s`);
    }
    await hideWindow(a, 'send');
  });

  test('Quick Send clicked the moment the popover shows opens the send window, every time', async () => {
    // What the popover's page saw of each round, for the message of a lost click.
    await a.eval('main', `
      window.__e2eRound = [];
      for (const type of ['mousedown', 'mouseup', 'click']) {
        document.addEventListener(type, (e) => window.__e2eRound.push(type + ' ' + (e.target.closest('[id]')?.id ?? e.target.tagName)), true);
      }
      for (const type of ['focus', 'blur']) window.addEventListener(type, () => window.__e2eRound.push(type));
      document.addEventListener('visibilitychange', () => window.__e2eRound.push(document.visibilityState));
      // Where the button stands after each redraw: a click is aimed before it lands.
      window.__e2eQuickSendTops = new Set();
      new MutationObserver(() => {
        const button = document.querySelector('#menu-qs-text');
        // The row's top, not the button's: the button grows a little under the pointer.
        if (button) window.__e2eQuickSendTops.add(button.parentElement.getBoundingClientRect().top);
      }).observe(document.querySelector('#app'), { childList: true, subtree: true, attributes: true });
      return true;`);
    for (let round = 1; round <= 8; round += 1) {
      await a.eval('main', 'window.__e2eRound = []; return true');
      await a.showPopover();
      // No retry: the click lands while the popover redraws after gaining the focus.
      await a.clickElement('main', '#menu-qs-text');
      await a.waitVisible('send', true, 4000).catch(async (err) => {
        const seen = await a.eval('main', 'return window.__e2eRound').catch(() => null);
        throw new Error(`round ${round}: the click on Quick Send was lost (${err.message}); the popover saw ${JSON.stringify(seen)}`);
      });
      await hideWindow(a, 'send');
      if (await a.isVisible('main')) {
        await a.clickTray();
        await a.waitVisible('main', false);
      }
    }
    // The skeleton rows of each refresh took the place of the list without moving what is below it.
    const tops = await a.eval('main', 'return [...window.__e2eQuickSendTops]');
    assert.equal(tops.length, 1, `Quick Send's row stood ${JSON.stringify(tops)} px from the top`);
  });

  test('Transfer History opened after the sign-in shows the account\'s list, empty so far, never "Not signed in"', async () => {
    for (const p of [a, b]) {
      // The window may load its page only now, from the session of that
      // moment: watched from the first moment it is there.
      const loaded = await p.hasPage('transfer-history');
      if (loaded) await watchHistoryViews(p);
      await p.openFromPopover('#history-btn', 'transfer-history');
      if (!loaded) await watchHistoryViews(p);
      await p.waitIn('transfer-history', `${p.name}'s empty history`, 'return document.querySelector("#th-body .th-empty-title")?.textContent === "No transfers"', { timeout: 20000 });
      const views = await p.eval('transfer-history', 'return window.__e2eHistoryViews');
      assert.ok(!views.includes('Not signed in'), `${p.name}'s history showed ${JSON.stringify(views)}`);
      await shot(p, 'transfer-history', `transfer-2-${p.name}-history-empty`);
      await hideWindow(p, 'transfer-history');
    }
  });

  test('a text from A\'s Quick Send opens on B, and Copy puts it on the clipboard', async () => {
    await openSend(a, '#menu-qs-text', 'text', b);
    await a.typeInto('send', '#send-text-input', TEXT.replaceAll('\n', Key.ENTER));
    assert.equal(await a.eval('send', 'return document.querySelector("#send-text-input").value'), TEXT);
    await shot(a, 'send', 'transfer-2-a-send-text');
    await send(a, b);

    assert.match(await received(b, 'the text on B'), /^From /);
    assert.equal(await previewText(b, '.receive-preview-text'), TEXT);
    await shot(b, 'receive', 'transfer-2-b-received-text');
    await b.clickElement('receive', '#receive-copy-btn');
    await waitToast(b, 'Copied');
    assert.equal(await waitFor('the text on the clipboard', async () => ((await clipboardText()) === TEXT ? TEXT : null)), TEXT);

    // Save to file writes the text as it came, in UTF-8.
    const saved = path.join(b.installation.home, 'Documents', 'gate-code.txt');
    mkdirSync(path.dirname(saved), { recursive: true });
    await b.answerFileDialog(() => b.clickElement('receive', '#receive-save-btn'), saved, { save: true });
    await waitToast(b, 'Saved');
    assert.equal(readFileSync(saved, 'utf8'), TEXT);
  });

  test('a link from A opens on B as a link card', async () => {
    await openSend(a, '#menu-qs-url', 'url', b);
    await a.typeInto('send', '#send-url-input', LINK);
    await shot(a, 'send', 'transfer-3-a-send-link');
    await send(a, b);

    assert.match(await received(b, 'the link on B'), /^From /);
    assert.equal(await previewText(b, '#receive-link-card .receive-link-title'), LINK);
    assert.equal(await b.eval('receive', 'return document.querySelector("#receive-open-browser-btn").disabled'), false);
    await shot(b, 'receive', 'transfer-3-b-received-link');
    await b.clickElement('receive', '#receive-copy-btn');
    await waitToast(b, 'Copied');
    await waitFor('the link on the clipboard', async () => (await clipboardText()) === LINK);
  });

  test('a file picked in A\'s file dialog is saved on B through the save dialog and opened with its application, byte for byte', async () => {
    const picked = path.join(a.installation.home, 'Documents', FILE_NAME);
    mkdirSync(path.dirname(picked), { recursive: true });
    writeFileSync(picked, FILE_BYTES);

    await openSend(a, '#menu-qs-file', 'file', b);
    // The pick and the save go over the byte channel of the program's web
    // process extension (found beside the program), not the app scheme.
    const channel = 'return typeof window.__ZORVU_IPC__.binary';
    assert.equal(await a.eval('send', channel), 'function', 'A reads the file over the byte channel');
    await a.answerFileDialog(() => a.clickElement('send', '#send-upload-file'), picked);
    await a.waitIn('send', 'the picked file', 'return document.querySelector(".send-file-card-name")?.textContent === arguments[0]', { args: [FILE_NAME] })
      .catch(async (err) => {
        await screenshot('transfer-4-a-file-not-picked');
        throw err;
      });
    assert.equal(await a.eval('send', 'return document.querySelector(".send-file-card-meta").textContent'), '48.0 KB');
    await shot(a, 'send', 'transfer-4-a-send-file');
    await send(a, b);

    assert.match(await received(b, 'the file on B'), /^From /);
    assert.equal(await previewText(b, '.receive-file-inline-name'), FILE_NAME);
    assert.equal(await previewText(b, '.receive-file-inline-mime'), 'application/pdf');
    await shot(b, 'receive', 'transfer-4-b-received-file');
    assert.equal(await b.eval('receive', channel), 'function', 'B writes the file over the byte channel');
    // The save dialog proposes the received name in the Downloads folder: taken as it is.
    const saved = path.join(b.installation.home, 'Downloads', FILE_NAME);
    await b.answerFileDialog(() => b.clickElement('receive', '#receive-save-btn'), null, { save: true });
    await waitToast(b, 'Saved');
    assert.ok(readFileSync(saved).equals(FILE_BYTES), 'the saved file has the bytes that were sent');

    // Open writes the file into the Downloads folder and opens it with the
    // default application of its type: here one that notes what it was given.
    const opened = path.join(b.installation.root, 'opened-with');
    defaultApplication(b.installation, 'application/pdf', opened);
    await b.clickElement('receive', '#receive-open-btn');
    const given = await waitFor('the default application to be started', () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim() : null));
    assert.equal(path.dirname(given), path.join(b.installation.home, 'Downloads'));
    assert.match(path.basename(given), /^zorvu-recv-\d{13}-Quarterly_report_draft_\.pdf$/);
    assert.ok(readFileSync(given).equals(FILE_BYTES), 'the opened file has the bytes that were sent');
  });

  test('an image picked in A\'s image dialog shows on B as the image sent', async () => {
    const png = execFileSync('convert', ['-size', '120x80', 'plasma:fractal', 'png:-']);
    const picked = path.join(a.installation.home, 'Pictures', IMAGE_NAME);
    mkdirSync(path.dirname(picked), { recursive: true });
    writeFileSync(picked, png);

    await openSend(a, '#menu-qs-image', 'image', b);
    await a.answerFileDialog(() => a.clickElement('send', '#send-upload-image'), picked);
    await a.waitIn('send', 'the image preview', 'const img = document.querySelector(".send-image-preview-img"); return !!img && img.complete && img.naturalWidth === 120');
    assert.equal(await a.eval('send', 'return document.querySelector(".send-preview-name").textContent'), IMAGE_NAME);
    await shot(a, 'send', 'transfer-5-a-send-image');
    await send(a, b);

    assert.match(await received(b, 'the image on B'), /^From /);
    assert.deepEqual(await shownImage(b), { width: 120, height: 80, name: IMAGE_NAME, bytes: png.toString('base64') });
    await shot(b, 'receive', 'transfer-5-b-received-image');
  });

  test('Transfer History lists the four sends on A as sent and on B as received', async () => {
    const expectTitles = [IMAGE_NAME, FILE_NAME, 'Transfer', 'Transfer'];
    for (const [p, parties] of [[a, /^>> .+/], [b, /^From: .+/]]) {
      // Opened again (it was closed after the sign-in): it loads the list anew, no Refresh needed.
      await p.openFromPopover('#history-btn', 'transfer-history');
      const rows = await p.waitIn('transfer-history', `the history of ${p.name}`, `
        const rows = [...document.querySelectorAll('#th-body .th-row:not(.th-skeleton-row)')].map((row) => ({
          title: row.querySelector('.th-row-title').textContent,
          parties: row.querySelector('.th-parties').textContent,
          type: [...row.querySelector('.th-type-icon').classList].find((c) => c !== 'th-type-icon'),
          status: row.querySelector('.th-status-dot').className,
        }));
        return rows.length === 4 ? rows : null;`, { timeout: 20000 });
      assert.deepEqual(rows.map((r) => r.title), expectTitles);
      assert.deepEqual(rows.map((r) => r.type), ['th-type-image', 'th-type-file', 'th-type-link', 'th-type-text']);
      for (const r of rows) {
        assert.match(r.parties, parties);
        assert.equal(r.status, 'th-status-dot th-status-completed');
      }
      await shot(p, 'transfer-history', `transfer-6-${p.name}-history`);
    }
    // On B, Sent shows nothing: everything there was received.
    await b.clickElement('transfer-history', '.th-chip[data-filter="sent"]');
    await b.waitIn('transfer-history', 'the empty Sent view', 'return document.querySelector(".th-empty-title")?.textContent === "No transfers"');
    await b.clickElement('transfer-history', '.th-chip[data-filter="all"]');
  });

  test('the phone sends a text and an image to A; A\'s receive window shows them decrypted', async () => {
    phone ??= await Phone.join(rig.backend, EMAIL, 'Phone');
    const target = (await phone.devices()).find((d) => d.id === deviceId.get(a));
    assert.ok(target?.public_key, 'A is listed with its public key');

    const note = 'Sent from the phone ✓ — 3 lines\nsecond\nthird';
    await markReceiveView(a);
    await phone.sendText(target, note);
    assert.equal(await received(a, 'the phone\'s text on A'), 'From Phone');
    assert.equal(await previewText(a, '.receive-preview-text'), note);
    await shot(a, 'receive', 'transfer-7-a-from-phone-text');

    const png = execFileSync('convert', ['-size', '96x64', 'gradient:#ff9f0a-#7b61ff', 'png:-']);
    await markReceiveView(a);
    await phone.sendFile(target, { kind: 'image', name: 'sunset.png', mimeType: 'image/png', bytes: png });
    assert.equal(await received(a, 'the phone\'s image on A'), 'From Phone');
    assert.deepEqual(await shownImage(a), { width: 96, height: 64, name: 'sunset.png', bytes: png.toString('base64') });
    await shot(a, 'receive', 'transfer-7-a-from-phone-image');
  });

  test('one send from A to B and the phone: each opens its own envelope, and A\'s history shows one line for both', async () => {
    phone ??= await Phone.join(rig.backend, EMAIL, 'Phone');
    const body = 'For both of you: the train leaves at 07:42.';
    await openSend(a, '#menu-qs-text', 'text', b);
    const chips = await a.eval('send', 'return [...document.querySelectorAll(".send-device-chip-selected")].map((c) => c.getAttribute("data-device-id")).sort()');
    assert.deepEqual(chips, [deviceId.get(b), phone.device.id].sort(), 'both other devices are selected');
    // The window kept the text of the first send: Clear, then the new one.
    assert.equal(await a.eval('send', 'return document.querySelector("#send-text-input").value'), TEXT);
    await a.clickElement('send', '#send-clear-text');
    await a.typeInto('send', '#send-text-input', body);
    await send(a, b);

    assert.match(await received(b, 'the text on B'), /^From /);
    assert.equal(await previewText(b, '.receive-preview-text'), body);
    const record = (await phone.transfers()).find((t) => t.receiver?.name === 'Phone' && t.sender_device_id === deviceId.get(a));
    assert.ok(record, 'a record addressed to the phone');
    const { plaintext, sender } = await phone.receive(record.id);
    assert.deepEqual(plaintext, { kind: 'text', body });
    assert.equal(sender.id, deviceId.get(a));

    // A's history is still shown from before: opening it from the popover loads it again.
    assert.equal(await a.isVisible('transfer-history'), true);
    await a.openFromPopover('#history-btn', 'transfer-history');
    const first = await a.waitIn('transfer-history', 'the batch line', `
      const row = document.querySelector('#th-body .th-row:not(.th-skeleton-row)');
      return row && row.querySelector('.th-parties').textContent.includes('Phone') ? row.querySelector('.th-parties').textContent : null;`, { timeout: 15000 });
    assert.deepEqual(first.replace(/^>> /, '').split(', ').sort(), ['Phone', hostname()].sort(), first);
    await shot(a, 'transfer-history', 'transfer-8-a-history-batch');
  });
});
