// The program installed as a user installs it, and the settings that take
// effect: `cmake --install` of the build into ~/.local of a fresh
// installation (its XDG data home), which registers the desktop entry there
// as the handler of zorvu: links; a sign-in link opened with xdg-open, as a
// browser hands it over, starts the installed program with the link as its
// one argument and signs it in, its pages' files moving over the web process
// extension installed beside it; while an installation's program runs, a
// sign-in link opened with xdg-open reaches that program and a start
// without arguments shows its popover, both starts ending with code 0 and
// no second program (another installation's program is another program);
// Launch at Login writes and removes the
// autostart entry and shows whether it is there; with Notifications on an
// incoming transfer is notified as "From <sending device>", with it off it
// raises no notification; with Auto Download on received
// files land in the download folder, the second of a name as "name (1).ext".
// The switches keep their state across a restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDir } from '../lib/env.mjs';
import { IDENTIFIER } from '../lib/installation.mjs';
import { Phone } from '../lib/phone.mjs';
import { Child, pidsOfExecutable } from '../lib/processes.mjs';
import { Program, programEnv } from '../lib/program.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

const EMAIL = 'installed@example.test';
const ENTRY = `${IDENTIFIER}.desktop`;

let rig, installation, prefix, program, phone, desktopDevice;

const entryValue = (file, key) =>
  readFileSync(file, 'utf8').split('\n').find((line) => line.startsWith(`${key}=`))?.slice(key.length + 1);
const autostartFile = () => path.join(installation.configHome, 'autostart', ENTRY);
const installedEntry = () => path.join(prefix, 'share/applications', ENTRY);

// `cmake --install` of the build into ~/.local of `inst` (its data home's
// parent: share/ is $XDG_DATA_HOME); the prefix.
function installInto(inst) {
  const at = path.join(inst.home, '.local');
  const env = inst.env();
  delete env.DESTDIR;
  execFileSync('cmake', ['--install', buildDir, '--prefix', at], { env, stdio: 'pipe' });
  return at;
}

// As a desktop starts the program (a launcher, xdg-open): nothing chooses the display backend for it.
function desktopEnv(inst) {
  const { GDK_BACKEND: _chosenByTheProgram, ...env } = programEnv(inst);
  return env;
}

before(async () => {
  rig = await Rig.start('install');
  await rig.backend.control('POST', 'users', { email: EMAIL });
  installation = await rig.installation('desktop');
  prefix = installInto(installation);
});
after(() => rig?.close());

// A switch of the settings window as a person flips it: a click on its slider.
async function flip(id) {
  const before = await program.eval('settings', 'return document.getElementById(arguments[0]).checked', id);
  await program.clickElement('settings', `label.toggle:has(#${id}) .toggle-slider`);
  await program.waitIn('settings', `${id} flipped`, 'return document.getElementById(arguments[0]).checked === arguments[1]', { args: [id, !before] });
}

// A screenshot once the switches' slide (0.22 s) is over.
async function shot(label, name) {
  await new Promise((resolve) => setTimeout(resolve, 400));
  return program.screenshot(label, name);
}

const switchState = (id) => program.eval('settings', 'return document.getElementById(arguments[0]).checked', id);

// The settings window, shown from the tray menu (a new showing: it looks at the autostart entry again).
async function openSettings() {
  if (await program.isVisible('settings')) {
    await program.eval('main', 'return window.__ZORVU_IPC__.invoke("plugin:window|hide", {label: "settings"})');
    await program.waitVisible('settings', false);
  }
  await program.settingsFromTrayMenu();
  await program.waitVisible('settings');
}

describe('installed from the build', () => {
  test('cmake --install puts the program, its web process extension, its desktop entry, its icons, its manual page and its docs under ~/.local and registers zorvu: there', async () => {
    const files = [];
    // (the copyright file and the changelog where Debian keeps them: share/doc/<package>)
    const walk = (dir) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else files.push(path.relative(prefix, p));
      }
    };
    walk(prefix);
    const icons = [16, 22, 24, 32, 48, 64, 128, 256, 512].map((n) => `share/icons/hicolor/${n}x${n}/apps/${IDENTIFIER}.png`);
    const extension = 'lib/zorvu/web-extensions/libzorvu-web-extension.so';
    assert.deepEqual(files.sort(), ['bin/zorvu', extension, `share/applications/${ENTRY}`, 'share/applications/mimeinfo.cache',
      'share/doc/zorvu/copyright', 'share/doc/zorvu/changelog.gz', 'share/man/man1/zorvu.1.gz', ...icons].sort());
    assert.equal(entryValue(installedEntry(), 'Exec'), `${path.join(prefix, 'bin/zorvu')} %u`);
    execFileSync('desktop-file-validate', [installedEntry()]);
    // What the desktop asks to open a zorvu: link.
    const handler = execFileSync('xdg-mime', ['query', 'default', 'x-scheme-handler/zorvu'], { env: installation.env() }).toString().trim();
    assert.equal(handler, ENTRY);
  });

  test('xdg-open of a sign-in link starts the installed program with the link as its one argument, signed in', async () => {
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
    const link = `zorvu://auth/callback?code=${code}`;
    const bin = realpathSync(path.join(prefix, 'bin/zorvu'));
    program = new Program(installation, 'xdg-open', rig.dir, bin);
    rig.programs.push(program);
    // As a desktop starts it: nothing chooses the display backend for it.
    const launch = (env, logFile) => {
      const { GDK_BACKEND: _chosenByTheProgram, ...fromTheDesktop } = env;
      return new Child('xdg-open', 'xdg-open', [link], { env: fromTheDesktop, logFile });
    };
    await program.start({ launch });
    const argv = readFileSync(`/proc/${program.pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    assert.deepEqual(argv, [path.join(prefix, 'bin/zorvu'), link]);
    const environ = readFileSync(`/proc/${program.pid}/environ`, 'utf8').split('\0');
    assert.equal(environ.find((v) => v.startsWith('GDK_BACKEND=')), undefined);
    await program.showPopover();
    await program.waitSignedIn(EMAIL, 30000);
    await program.screenshot('main', 'install-1-signed-in-by-link');
    // The installed program found its extension beside itself, under this prefix.
    assert.equal(await program.eval('main', 'return typeof window.__ZORVU_IPC__.binary'), 'function');
    desktopDevice = await waitFor('this desktop registered', async () => {
      const id = await program.storeValue('desktop_device_row_id');
      phone ??= await Phone.join(rig.backend, EMAIL);
      return id && (await phone.devices()).find((d) => d.id === id && d.public_key);
    }, { timeout: 30000 });
  });
});

describe('one running program per installation', () => {
  // A second installation of the same build, its program started from the
  // launcher (no argument): signed out, beside the first one's.
  let other, otherBin, running;
  before(async () => {
    other = await rig.installation('second');
    otherBin = realpathSync(path.join(installInto(other), 'bin/zorvu'));
    running = await rig.program(other, 'running', { bin: otherBin });
  });
  after(async () => {
    if (!running?.app.running) return;
    await running.quitFromTrayMenu();
    assert.equal((await running.waitExit()).code, 0);
  });

  const programsOf = (bin) => pidsOfExecutable(bin);

  test('xdg-open of a sign-in link while the program runs signs that program in; the start ends with code 0', async () => {
    await running.waitIn('main', 'the popover signed out', 'return document.body.textContent.includes("Sign in to sync devices")');
    assert.deepEqual(programsOf(otherBin), [running.pid]);
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
    const opener = new Child('xdg-open (while running)', 'xdg-open', [`zorvu://auth/callback?code=${code}`],
      { env: desktopEnv(other), logFile: path.join(rig.dir, 'xdg-open-while-running.program.log') });
    // xdg-open waits for the program it starts: that start hands the link over and ends.
    assert.deepEqual(await opener.waitExit(20000), { code: 0, signal: null }, opener.output);
    assert.deepEqual(programsOf(otherBin), [running.pid], 'no second program');
    await running.trayIcon();
    await running.reopenPopover();
    await running.waitSignedIn(EMAIL, 30000);
    await running.screenshot('main', 'install-1b-signed-in-while-running');
    // The first installation's program runs on as a program of its own.
    assert.deepEqual(programsOf(realpathSync(path.join(prefix, 'bin/zorvu'))), [program.pid]);
  });

  test('a start without arguments while the program runs shows its popover and ends with code 0', async () => {
    if (await running.isVisible('main')) {
      await running.clickTray();
      await running.waitVisible('main', false);
    }
    const again = new Child('zorvu (started again)', otherBin, [],
      { env: desktopEnv(other), logFile: path.join(rig.dir, 'started-again.program.log') });
    assert.deepEqual(await again.waitExit(20000), { code: 0, signal: null }, again.output);
    await running.waitVisible('main');
    await running.waitIn('main', 'the popover to draw', 'return !!document.querySelector(".menu-popup")');
    assert.deepEqual(programsOf(otherBin), [running.pid], 'no second program');
    await running.screenshot('main', 'install-1c-shown-by-a-second-start');
  });
});

describe('the settings take effect', () => {
  test('Launch at Login writes the autostart entry (the desktop entry\'s Exec without %u) and removes it', async () => {
    await openSettings();
    assert.equal(existsSync(autostartFile()), false);
    assert.equal(await switchState('launch-at-login'), false, 'no entry, so off (whatever the default)');
    await flip('launch-at-login');
    await waitFor('the autostart entry', () => existsSync(autostartFile()));
    assert.equal(entryValue(autostartFile(), 'Exec'), entryValue(installedEntry(), 'Exec').replace(/ %u$/, ''));
    execFileSync('desktop-file-validate', [autostartFile()]);
    await shot('settings', 'install-2-launch-at-login-on');
    await flip('launch-at-login');
    await waitFor('the autostart entry gone', () => !existsSync(autostartFile()));
  });

  test('the switch shows the entry as it is when the window opens, also when changed elsewhere', async () => {
    mkdirSync(path.dirname(autostartFile()), { recursive: true });
    copyFileSync(installedEntry(), autostartFile());
    await openSettings();
    await program.waitIn('settings', 'the switch on', 'return document.getElementById("launch-at-login").checked === true');
    rmSync(autostartFile());
    await openSettings();
    await program.waitIn('settings', 'the switch off', 'return document.getElementById("launch-at-login").checked === false');
  });

  test('after a restart the switches show what was chosen', async () => {
    await flip('launch-at-login');
    await flip('show-notifications');
    await flip('auto-download');
    await waitFor('the autostart entry', () => existsSync(autostartFile()));
    await shot('settings', 'install-3-switches');
    await program.quitFromPopover();
    assert.equal((await program.waitExit()).code, 0);
    program = await rig.program(installation, 'restart', { bin: realpathSync(path.join(prefix, 'bin/zorvu')) });
    await openSettings();
    assert.deepEqual(
      await Promise.all(['launch-at-login', 'show-notifications', 'auto-download'].map(switchState)),
      [true, false, true],
    );
  });

  // The notification server sees a Notify call's summary, then its body.
  const notified = (strings) => strings.flatMap((s, i) => (i > 0 && strings[i - 1] === 'Zorvu' && s.startsWith('From ') ? [s] : []));

  for (const { on, text } of [
    { on: false, text: 'The spare key is under the blue pot.' },
    { on: true, text: 'The gate code is 4711.' },
  ]) {
    test(`with Notifications ${on ? 'on' : 'off'} an incoming transfer opens the receive window and ${on ? 'is notified "From <sender>"' : 'no notification'}`, async () => {
      if ((await switchState('show-notifications')) !== on) {
        await openSettings();
        await flip('show-notifications');
      }
      const seen = rig.notifications.strings().length;
      await phone.sendText(desktopDevice, text);
      await program.waitVisible('receive', true, 20000);
      await program.waitIn('receive', 'the text shown', 'const t = document.querySelector(".receive-preview-text"); return t && t.textContent === arguments[0]',
        { args: [text], timeout: 20000 });
      const header = await program.eval('receive', 'return document.querySelector(".receive-header-title").textContent');
      assert.equal(header, 'From Phone');
      if (on) await rig.notifications.waitFor(`"${header}"`, (s, i) => i >= seen && s === header);
      // Long enough for a notification on its way to have gone over the bus.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const after = rig.notifications.strings().slice(seen);
      if (on) assert.deepEqual(notified(after), [header]);
      else assert.deepEqual(after, []);
    });
  }

  test('with Auto Download on a received file lands in the download folder, a second of its name as "name (1).ext"', async () => {
    const downloads = path.join(installation.home, 'Downloads');
    const first = randomBytes(20 * 1024);
    const second = randomBytes(10 * 1024);
    const toast = () => program.waitIn('receive', 'the toast "Saved"', 'return [...document.querySelectorAll(".receive-toast")].some((t) => t.textContent === "Saved")', { timeout: 20000 });
    await phone.sendFile(desktopDevice, { name: 'Minutes 2027-03.pdf', mimeType: 'application/pdf', bytes: first });
    const saved = path.join(downloads, 'Minutes 2027-03.pdf');
    await waitFor('the file in the download folder', () => existsSync(saved), { timeout: 20000 });
    await toast();
    await program.screenshot('receive', 'install-4-auto-downloaded');
    // No dialog came up for it: the content stays on screen.
    assert.equal(await program.eval('receive', 'return document.querySelector(".receive-file-inline-name").textContent'), 'Minutes 2027-03.pdf');
    await waitFor('the toast gone', () => program.eval('receive', 'return document.querySelectorAll(".receive-toast").length === 0'));

    await phone.sendFile(desktopDevice, { name: 'Minutes 2027-03.pdf', mimeType: 'application/pdf', bytes: second });
    const numbered = path.join(downloads, 'Minutes 2027-03 (1).pdf');
    await waitFor('the second file beside the first', () => existsSync(numbered), { timeout: 20000 });
    await toast();
    assert.ok(readFileSync(saved).equals(first), 'the first file is unchanged');
    assert.ok(readFileSync(numbered).equals(second));
    assert.deepEqual(readdirSync(downloads).sort(), ['Minutes 2027-03 (1).pdf', 'Minutes 2027-03.pdf']);
  });
});
