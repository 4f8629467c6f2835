// The inbox's catch-up of a burst: 20 files of 50 MB that a phone sent to a
// desktop while the desktop's program was not running, received when the
// program starts again (the end-to-end rig of tests/e2e/lib: the real
// program against the local backend, the phone played through the backend).
// Prints the desktop's PSS (the program and its WebKit processes) signed in
// and idle, its peak from the start with the burst waiting until each file
// was shown, the time that took, and how many files the receive window
// showed (each once), failed to open or showed twice; and whether the
// program was still running at the end. With --timeline, also the burst's
// PSS every half second (all processes and the web process) with the
// number of transfers handed to the receive window by then.
//   bench/inbox/run [--files N] [--megabytes N] [--timeline]
import { randomBytes } from 'node:crypto';
import { setTimeout as delay } from 'node:timers/promises';
import { Phone } from '../../tests/e2e/lib/phone.mjs';
import { Rig } from '../../tests/e2e/lib/rig.mjs';
import { waitFor } from '../../tests/e2e/lib/wait.mjs';
import { pssByProcess } from '../lib/pss.mjs';

const EMAIL = 'bench-inbox@example.test';
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const FILES = arg('--files', 20);
const TIMELINE = process.argv.includes('--timeline');
const FILE_BYTES = arg('--megabytes', 50) * 1000 * 1000;
// How long the desktop is left alone, signed in, before its idle memory is read.
const IDLE_SETTLE_MS = 20_000;
// How long the burst may take to be shown in full before the run gives up.
const BURST_DEADLINE_MS = 15 * 60_000;
const SAMPLE_MS = 250;
// When the memory is read again after the last file was shown.
const SETTLE_MS = [5_000, 15_000, 30_000];

const total = (byName) => [...byName.values()].reduce((sum, kB) => sum + kB, 0);
const breakdown = (byName) => [...byName].sort(([, x], [, y]) => y - x).map(([name, kB]) => `${name} ${mb(kB).toFixed(0)}`).join(', ');

const mb = (kB) => kB / 1024;

/**
 * Records, in the receive window's page, every content or error view the
 * window renders from now on (also one rendered and replaced within the
 * same task): the file name shown, or the error's text.
 */
const WATCH_VIEWS = `
  if (window.__benchViews) return true;
  const views = (window.__benchViews = { shown: [], errors: [] });
  const note = (node) => {
    if (!(node instanceof Element)) return;
    const name = node.querySelector('.receive-file-inline-name');
    if (name) views.shown.push(name.textContent);
    const error = node.querySelector('.receive-error-body');
    if (error) views.errors.push(error.textContent);
  };
  note(document.body);
  new MutationObserver((records) => { for (const r of records) r.addedNodes.forEach(note); })
    .observe(document.body, { childList: true, subtree: true });
  return true;`;

/**
 * The highest PSS of a program's processes, read every SAMPLE_MS from now
 * until `stop`; every read with `note()`'s count at it in `samples`.
 */
function samplePeak(pid, note = () => 0) {
  const started = Date.now();
  const peak = { kB: 0, atMs: 0, byName: new Map(), samples: [] };
  const timer = setInterval(() => {
    const byName = pssByProcess(pid);
    const kB = total(byName);
    const atMs = Date.now() - started;
    peak.samples.push({ atMs, kB, web: byName.get('WebKitWebProces') ?? 0, count: note() });
    if (kB > peak.kB) Object.assign(peak, { kB, atMs, byName });
  }, SAMPLE_MS);
  return {
    stop() {
      clearInterval(timer);
      return peak;
    },
  };
}

const HANDED_OVER = /\[ReceiveWindow\] transfer-incoming /;

/** The samples every half second: time, PSS of all and of the web process less idle, transfers handed over by then. */
function timeline(peak, idle, idleWeb) {
  const rows = peak.samples.filter((s, i) => i % Math.round(500 / SAMPLE_MS) === 0);
  return rows.map((s) => `${(s.atMs / 1000).toFixed(1).padStart(5)} s  ${`+${mb(s.kB - idle).toFixed(0)}`.padStart(5)} MB  web ${`+${mb(s.web - idleWeb).toFixed(0)}`.padStart(5)} MB  handed over ${s.count}`).join('\n');
}

const describePeak = (peak) => `${mb(peak.kB).toFixed(0)} MB, ${(peak.atMs / 1000).toFixed(1)} s after the start (MB: ${breakdown(peak.byName)})`;

let rig;
let runs = 0;

async function start(installation, options = {}) {
  runs += 1;
  return rig.program(installation, `run-${runs}`, options);
}

async function quit(program) {
  await program.quitFromTrayMenu();
  const status = await program.waitExit(30_000);
  if (status.code !== 0) throw new Error(`the program ended with ${JSON.stringify(status)}`);
}

/**
 * The PSS of a program that has settled, signed in, with every window's
 * page loaded: the median of five reads a second apart, and the processes'
 * shares in the median read.
 */
async function idlePss(program) {
  await waitFor('the receive window\'s page', () => program.hasPage('receive'), { timeout: 30_000, interval: 500 });
  await delay(IDLE_SETTLE_MS);
  const reads = [];
  for (let i = 0; i < 5; i += 1) {
    reads.push(pssByProcess(program.pid));
    await delay(1_000);
  }
  return [...reads].sort((x, y) => total(x) - total(y))[Math.floor(reads.length / 2)];
}

async function main() {
  rig = await Rig.start('bench-inbox');
  try {
    const phone = await Phone.join(rig.backend, EMAIL);
    const installation = await rig.installation('desktop');
    const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
    let program = await start(installation, { args: [`zorvu://auth/callback?code=${code}`] });
    const id = await waitFor('the desktop registered', () => program.storeValue('desktop_device_row_id'), { timeout: 30_000 });
    const desktop = await waitFor('the desktop listed with its key', async () => (await phone.devices()).find((d) => d.id === id && d.public_key));
    await waitFor('the inbox mark', async () => (await program.storeValue('desktop_inbox_marks'))?.[id], { timeout: 30_000 });
    await quit(program);

    // Idle: started again with nothing waiting.
    program = await start(installation);
    const idleStart = samplePeak(program.pid);
    const idleByProcess = await idlePss(program);
    const idleStartPeak = idleStart.stop();
    const idle = total(idleByProcess);
    console.log(`PSS signed in and idle: ${mb(idle).toFixed(0)} MB (${breakdown(idleByProcess)})`);
    await quit(program);

    const bytes = randomBytes(FILE_BYTES);
    const names = [];
    for (let n = 1; n <= FILES; n += 1) {
      const name = `burst-${String(n).padStart(2, '0')}.bin`;
      await phone.sendFile(desktop, { name, mimeType: 'application/octet-stream', bytes });
      names.push(name);
    }
    console.log(`sent ${FILES} files of ${FILE_BYTES / 1e6} MB while the program was not running`);

    const started = Date.now();
    program = await start(installation);
    const burst = samplePeak(program.pid, TIMELINE ? () => program.consoleLines().filter((l) => HANDED_OVER.test(l)).length : undefined);
    let views = { shown: [], errors: [] };
    let running = true;
    try {
      await waitFor('the receive window\'s page', () => program.hasPage('receive'), { timeout: 60_000, interval: 50 });
      await program.eval('receive', WATCH_VIEWS);
      await waitFor(`${FILES} files shown`, async () => {
        if (!program.app.running) throw new Error(`the program ended: ${program.app.exitCode}`);
        views = await program.eval('receive', 'return window.__benchViews ?? null');
        if (!views) throw new Error('the receive window\'s page was loaded anew (its web process ended?)');
        return new Set(views.shown).size + views.errors.length >= FILES;
      }, { timeout: BURST_DEADLINE_MS, interval: 500 });
    } catch (err) {
      console.log(`the burst did not complete: ${err.message}`);
    } finally {
      running = program.app.running;
    }
    const peak = burst.stop();
    const took = Date.now() - started;
    // What stays once the burst is over, the receive window still showing the last file.
    const after = [];
    let waited = 0;
    for (const ms of SETTLE_MS) {
      await delay(ms - waited);
      waited = ms;
      after.push(program.app.running ? pssByProcess(program.pid) : new Map());
    }
    const counts = new Map();
    for (const name of views.shown) counts.set(name, (counts.get(name) ?? 0) + 1);
    const twice = [...counts.values()].filter((c) => c > 1).length;
    const handedOver = program.consoleLines().filter((l) => HANDED_OVER.test(l)).length;
    console.log(`
files shown                          ${counts.size} of ${FILES} (${names.filter((n) => counts.has(n)).length} of those sent)
files shown more than once           ${twice}
views that could not open            ${views.errors.length}${views.errors.length ? ` (${[...new Set(views.errors)].join(' | ')})` : ''}
transfers handed to the window       ${handedOver}
program still running                ${running ? 'yes' : 'no'}
start -> every file shown            ${(took / 1000).toFixed(1)} s
PSS signed in and idle               ${mb(idle).toFixed(0)} MB
peak PSS of a start, nothing waiting ${describePeak(idleStartPeak)}
peak PSS during the burst            ${describePeak(peak)}
peak less idle                       ${mb(peak.kB - idle).toFixed(0)} MB (goal: at most 150 MB)
${after.map((byName, i) => `PSS ${String(SETTLE_MS[i] / 1000).padStart(2)} s after the last was shown   ${mb(total(byName)).toFixed(0)} MB (${breakdown(byName)})`).join('\n')}`);
    if (TIMELINE) console.log(`\nthe burst, less idle:\n${timeline(peak, idle, idleByProcess.get('WebKitWebProces') ?? 0)}`);
  } finally {
    await rig.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
