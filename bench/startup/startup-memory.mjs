// Start-up time and memory of the release program, signed in, against the
// local backend (run it through bench/startup/run, which takes the port
// lock and makes a private desktop session with a keyring).
//
// Set-up, once: the backend with an account, a phone of the account and a
// desktop installation signed in by a sign-in link. The test build is
// started once on that installation to read where the popover's buttons
// are (WebDriver); the release build has no automation, so it is driven
// like a person drives it: the tray icon, the tray menu, clicks on the
// popover, and a text from the phone for the receive window.
//
// Each round starts the release program under zorvu_startup_probe and
// prints: exec -> tray icon embedded; exec -> the popover's first complete
// render (the first frame whose pixels are those the popover settles on);
// PSS summed over the program and its WebKit processes when signed in and
// idle; and PSS once every window of the window table was opened (each
// shown, then closed again).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';
import * as desktop from '../../tests/e2e/lib/desktop.mjs';
import { Phone } from '../../tests/e2e/lib/phone.mjs';
import { TABLE_LABELS } from '../../tests/e2e/lib/program.mjs';
import { Rig } from '../../tests/e2e/lib/rig.mjs';
import { waitFor } from '../../tests/e2e/lib/wait.mjs';
import { processTree } from '../lib/pss.mjs';

const EMAIL = 'startup-bench@example.test';
const rounds = Number(process.env.ZORVU_BENCH_ROUNDS ?? 3);
const releaseBin = process.env.ZORVU_BENCH_PROGRAM;
const testBin = process.env.ZORVU_BENCH_TEST_PROGRAM;
const probeBin = process.env.ZORVU_BENCH_PROBE;
if (!releaseBin || !testBin || !probeBin) throw new Error('run through bench/startup/run');

// The popover's buttons that open the other windows, and those windows' titles.
const OPENERS = [
  { selector: '#menu-qs-text', label: 'send', title: 'Send' },
  { selector: '#history-btn', label: 'transfer-history', title: 'Transfer History' },
  { selector: '#help-btn', label: 'help', title: 'Help Center' },
  { selector: '#header-qr-btn', label: 'qr-pairing', title: 'QR Code' },
];
const POPOVER_TITLE = 'Zorvu';
// The popover has settled when its pixels have not changed for this long.
const SETTLED_MS = 2500;
// Idle: this long after exec, and PSS sampled this many times a second apart.
const IDLE_AFTER_MS = 15000;
const SAMPLES = 5;

const median = (values) => {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};

async function pssSamples(pid) {
  const totals = [];
  let last = [];
  for (let i = 0; i < SAMPLES; i += 1) {
    last = processTree(pid);
    totals.push(last.reduce((sum, p) => sum + p.pss, 0));
    await delay(1000);
  }
  return { mb: median(totals) / 1024, parts: last.map((p) => `${p.name} ${(p.pss / 1024).toFixed(0)}`).join(', ') };
}

// The release program under the probe: its pid, and the facts as they come.
class Probed {
  constructor(installation) {
    this.facts = { frames: [] };
    this.child = spawn(probeBin, [POPOVER_TITLE, releaseBin], { env: installation.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    this.log = '';
    let rest = '';
    this.child.stdout.on('data', (chunk) => {
      rest += chunk.toString();
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const line of lines) this.take(line.split(' '));
    });
    this.child.stderr.on('data', (chunk) => {
      this.log += chunk.toString();
    });
    this.ended = new Promise((resolve) => this.child.on('exit', resolve));
  }

  take([kind, ...rest]) {
    if (kind === 'pid') this.pid = Number(rest[0]);
    else if (kind === 'tray') this.facts.tray = Number(rest[0]);
    else if (kind === 'window') this.facts.window = Number(rest[0]);
    else if (kind === 'frame') this.facts.frames.push({ at: Number(rest[0]), hash: rest[1], seen: Date.now() });
  }

  // The time of the first frame with the pixels the popover settles on.
  async firstCompleteRender() {
    await waitFor('the popover to settle', () => {
      const last = this.facts.frames.at(-1);
      return this.facts.tray !== undefined && last && Date.now() - last.seen >= SETTLED_MS;
    }, { timeout: 60000, interval: 100 });
    const final = this.facts.frames.at(-1).hash;
    return this.facts.frames.find((f) => f.hash === final).at;
  }

  stopWatching() {
    this.child.stdin.end();
    return this.ended;
  }
}

// The program's mapped window titled `title`, once there.
const windowShown = (pid, title, timeout = 10000) =>
  waitFor(`the window "${title}"`, () => desktop.windowByTitle(pid, title), { timeout, interval: 100 });

async function clickTrayIcon(pid, button = 1) {
  const icon = await desktop.trayIcon(pid);
  await desktop.click(icon.x + icon.width / 2, icon.y + icon.height / 2, button);
}

async function showPopover(pid) {
  for (let attempt = 1; attempt <= 2; attempt += 1) {
    if (await desktop.windowByTitle(pid, POPOVER_TITLE)) return;
    await clickTrayIcon(pid);
    try {
      await windowShown(pid, POPOVER_TITLE, 3000);
      return;
    } catch {
      // this click hid it: the next one shows it
    }
  }
  throw new Error('the popover does not show');
}

async function closeWindow(pid, title) {
  const id = await desktop.windowByTitle(pid, title);
  if (!id) return;
  await desktop.activate(id);
  await desktop.keys('alt+F4');
  await waitFor(`"${title}" to close`, async () => !(await desktop.windowByTitle(pid, title)), { timeout: 10000 });
}

// Opens every window of the window table once, as a person does, and closes it again.
async function openEveryWindow(pid, layout, phone, desktopDevice) {
  for (const opener of OPENERS) {
    const rect = layout[opener.selector];
    for (let attempt = 1; ; attempt += 1) {
      await showPopover(pid);
      await delay(300); // the popover draws itself anew when it gets the focus
      const popover = await desktop.geometry(await desktop.windowByTitle(pid, POPOVER_TITLE));
      await desktop.click(popover.x + rect.x + rect.width / 2, popover.y + rect.y + rect.height / 2);
      try {
        await windowShown(pid, opener.title, 15000);
        break;
      } catch (err) {
        // What the click met, for the record.
        await desktop.screenshot(`startup-bench-${opener.label}-attempt-${attempt}`).catch(() => undefined);
        if (attempt === 3) throw err;
      }
    }
    await delay(500);
    await closeWindow(pid, opener.title);
  }
  // Settings: the tray menu's first item.
  await clickTrayIcon(pid, 3);
  await delay(500);
  await desktop.keys('Down', 'Return');
  await windowShown(pid, 'Settings');
  await delay(500);
  await closeWindow(pid, 'Settings');
  // The receive window opens by itself when something arrives.
  await phone.sendText(desktopDevice, 'Start-up bench', 'text');
  await windowShown(pid, 'Received Content', 20000);
  await delay(1000);
  await closeWindow(pid, 'Received Content');
}

async function quit(pid) {
  await clickTrayIcon(pid, 3);
  await delay(500);
  await desktop.keys('Up', 'Return');
}

async function main() {
  const rig = await Rig.start('startup-bench');
  try {
    const phone = await Phone.join(rig.backend, EMAIL);
    const installation = await rig.installation('desktop');
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });

    // Signed in by the test build, which also tells where the popover's buttons are.
    const probe = await rig.program(installation, 'layout', { bin: testBin, args: [`zorvu://auth/callback?code=${code}`] });
    const deviceRowId = await waitFor('the desktop registered', () => probe.storeValue('desktop_device_row_id'), { timeout: 30000 });
    await probe.showPopover();
    // Read once the popover shows its list: the skeleton rows it shows while
    // the list loads are not as tall as device rows, nor as many, and
    // everything below them sits lower then. Read again until two readings
    // half a second apart agree.
    const readLayout = () => probe.eval('main', `
      if (document.querySelector('#device-list .device-item-skeleton') || !document.querySelector('#device-list .device-item[data-device-id]')) return null;
      const out = {};
      for (const selector of arguments[0]) {
        const el = document.querySelector(selector);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        out[selector] = {x: r.x, y: r.y, width: r.width, height: r.height};
      }
      return out;`, OPENERS.map((o) => o.selector));
    let previous = null;
    const layout = await waitFor('the popover\'s layout to settle', async () => {
      const now = await readLayout();
      const same = now && previous && JSON.stringify(now) === JSON.stringify(previous);
      previous = now;
      if (!same) await delay(500);
      return same ? now : null;
    }, { timeout: 30000, interval: 100 });
    await probe.quitFromTrayMenu();
    await probe.waitExit();
    const desktopDevice = (await phone.devices()).find((d) => d.id === deviceRowId);

    const results = [];
    for (let round = 1; round <= rounds; round += 1) {
      const run = new Probed(installation);
      await waitFor('the program to start', () => run.pid, { timeout: 10000 });
      const started = Date.now();
      const popover = await run.firstCompleteRender();
      await delay(Math.max(0, IDLE_AFTER_MS - (Date.now() - started)));
      const idle = await pssSamples(run.pid);
      console.log(`round ${round}: tray icon ${run.facts.tray.toFixed(0)} ms, popover complete ${popover.toFixed(0)} ms, ` +
        `PSS idle ${idle.mb.toFixed(0)} MB (${idle.parts})`);
      await run.stopWatching();
      await openEveryWindow(run.pid, layout, phone, desktopDevice);
      await delay(2000);
      const opened = await pssSamples(run.pid);
      await quit(run.pid);
      await waitFor('the program to exit', () => {
        try {
          process.kill(run.pid, 0);
          return false;
        } catch {
          return true;
        }
      }, { timeout: 15000 });
      const r = { tray: run.facts.tray, popover, idle: idle.mb, opened: opened.mb };
      results.push(r);
      console.log(`round ${round}: every window opened once ${r.opened.toFixed(0)} MB (${opened.parts})`);
    }
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    console.log(`\nrelease program ${releaseBin}, median of ${rounds} rounds (load average ${load})`);
    console.log(`  exec -> tray icon embedded              ${median(results.map((r) => r.tray)).toFixed(0).padStart(6)} ms`);
    console.log(`  exec -> popover first complete render   ${median(results.map((r) => r.popover)).toFixed(0).padStart(6)} ms`);
    console.log(`  PSS, signed in and idle                 ${median(results.map((r) => r.idle)).toFixed(0).padStart(6)} MB`);
    console.log(`  PSS, every window opened once           ${median(results.map((r) => r.opened)).toFixed(0).padStart(6)} MB`);
    console.log(`  (windows: ${TABLE_LABELS.join(', ')})`);
  } finally {
    await rig.close();
  }
}

await main();
