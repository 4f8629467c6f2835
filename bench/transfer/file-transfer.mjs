// One 50 MiB file from desktop A to desktop B of one account, through the
// real program on two installations against the local backend (the
// end-to-end rig of tests/e2e/lib): picked in A's file dialog, sent with
// Send, received in B's receive window, saved through B's save dialog.
// Each round prints the time from Send to B showing "Save to file", its
// phases as the pages' performance marks (zorvu.transfer.*) give them, the
// bare secretbox seal + open of 50 MiB in A's web view (the library's own
// calls, on the page's thread), their ratio, the longest stall of the web
// process's main thread seen from the window that does the work, and the
// PSS of B (the program and its WebKit processes) before the receive and
// 5, 15 and 30 s after the save with the receive window closed. Then the
// medians. A 4 KB file goes first, unmeasured, so that B's receive window
// has loaded its page before B's memory is read.
//   bench/transfer/run [--rounds N]
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import tls from 'node:tls';
import { readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { tlsDir } from '../../tests/e2e/lib/backend.mjs';
import * as desktop from '../../tests/e2e/lib/desktop.mjs';
import { buildDir } from '../../tests/e2e/lib/env.mjs';
import { Rig } from '../../tests/e2e/lib/rig.mjs';
import { waitFor, within } from '../../tests/e2e/lib/wait.mjs';
import { pssTree } from '../lib/pss.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const FILE_BYTES = 50 * 1024 * 1024;
const EMAIL = 'bench-transfer@example.test';
const roundsArg = process.argv.indexOf('--rounds');
const ROUNDS = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 3;
// How long B is left alone after its receive window closed before its memory is read.
const SETTLE_MS = [5_000, 15_000, 30_000];
// How long the bare seal and open in a page may take on a busy machine.
const FLOOR_MS = 120_000;

const MARKS = 'return performance.getEntriesByType("mark").filter((m) => m.name.startsWith("zorvu.transfer.")).map((m) => [m.name.slice(15), performance.timeOrigin + m.startTime])';

let rig;
let tlsFloorBy = '';
const deviceId = new Map();

async function signedInDesktop(name) {
  const installation = await rig.installation(name);
  const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
  const program = await rig.program(installation, name, { args: [`zorvu://auth/callback?code=${code}`] });
  deviceId.set(program, await waitFor(`${name} registered`, () => program.storeValue('desktop_device_row_id'), { timeout: 30000 }));
  return program;
}

const mb = (kB) => kB / 1024;

/**
 * Starts a probe in a window: every gap of more than 30 ms between 10 ms
 * timer ticks from now on, as [start, end] (ms since the epoch).
 */
const startStallProbe = (p, label) =>
  p.eval(label, `
    clearInterval(window.__benchProbe);
    let last = performance.now();
    window.__benchGaps = [];
    window.__benchProbe = setInterval(() => {
      const now = performance.now();
      if (now - last > 30) window.__benchGaps.push([performance.timeOrigin + last, performance.timeOrigin + now]);
      last = now;
    }, 10);
    return true;`);
const readStallProbe = (p, label) => p.eval(label, 'clearInterval(window.__benchProbe); return window.__benchGaps');

/**
 * The longest stall (a gap less the 10 ms tick) that ended between two
 * moments, and when it ended. Only while the window is on screen: the web
 * engine slows the timers of a hidden page to one a second, which is no
 * stall (the send window hides once its send is done).
 */
function longestStall(gaps, from, to) {
  let longest = { ms: 0, endedAt: from };
  for (const [start, end] of gaps) if (end > from && end <= to && end - start - 10 > longest.ms) longest = { ms: end - start - 10, endedAt: end };
  return longest;
}

/** The phase (between two marks) in which a moment lies. */
function phaseAt(marks, at) {
  const sorted = Object.entries(marks).sort(([, x], [, y]) => x - y);
  let phase = 'before the first mark';
  for (const [name, time] of sorted) if (time <= at) phase = `after ${name}`;
  return phase;
}

/** secretbox seal + open of `bytes` bytes with the library itself, in the page of `label` (its own copy of tweetnacl). */
async function sealOpenInPage(p, label, bytes) {
  const nacl = readFileSync(path.join(top, 'desktop/node_modules/tweetnacl/nacl-fast.js'), 'utf8');
  await p.use(label);
  await p.driver.manage().setTimeouts({ script: FLOOR_MS });
  try {
    return await within(FLOOR_MS, 'the seal and open in the page', p.driver.executeScript(`
    const module = { exports: {} };
    ${nacl}
    const nacl = module.exports;
    const message = new Uint8Array(arguments[0]);
    for (let i = 0; i < message.length; i += 4096) message[i] = i & 0xff;
    const key = nacl.randomBytes(32), nonce = nacl.randomBytes(24);
    const t0 = performance.now();
    const box = nacl.secretbox(message, nonce, key);
    const t1 = performance.now();
    const opened = nacl.secretbox.open(box, nonce, key);
    const t2 = performance.now();
    if (!opened || opened.length !== message.length) throw new Error('the round trip failed');
    return { seal: t1 - t0, open: t2 - t1 };`, bytes));
  } finally {
    await p.driver.manage().setTimeouts({ script: 10_000 });
  }
}

/**
 * The raw TLS floor on loopback for `bytes` bytes each way (and, by the
 * floor program only, both once more into a buffer mapped for them, as the
 * store's object and the page's answer land in new memory): the backend
 * benchmarks' floor program when it is built, else the same measured here
 * with Node's TLS (the local certificate, one connection per direction,
 * timed from connected to the last byte in).
 */
async function tlsFloor(bytes) {
  const program = path.join(buildDir, 'bench/backend/zorvu_bench_tls_floor');
  if (existsSync(program)) {
    const out = JSON.parse(execFileSync(program, ['--bytes', String(bytes), '--runs', '3', '--json'], { encoding: 'utf8' }));
    return { upload: out.upload_ms, download: out.download_ms, uploadNew: out.upload_new_memory_ms, downloadNew: out.download_new_memory_ms, by: 'zorvu_bench_tls_floor' };
  }
  const dir = tlsDir();
  const payload = randomBytes(bytes);
  const once = (serverSends) =>
    new Promise((resolve, reject) => {
      let start = 0;
      let received = 0;
      const done = (socket) => (chunk) => {
        received += chunk.length;
        if (received >= bytes) {
          const ms = Number(process.hrtime.bigint() - start) / 1e6;
          socket.destroy();
          server.close();
          resolve(ms);
        }
      };
      const server = tls.createServer({ key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.crt')) }, (socket) => {
        if (serverSends) socket.write(payload);
        else socket.on('data', done(socket));
      });
      server.on('error', reject);
      server.listen(0, '127.0.0.1', () => {
        const client = tls.connect({ host: '127.0.0.1', port: server.address().port, servername: 'localhost' }, () => {
          start = process.hrtime.bigint();
          if (serverSends) client.on('data', done(client));
          else client.write(payload);
        });
        client.on('error', reject);
      });
    });
  const ups = [];
  const downs = [];
  for (let i = 0; i < 3; i += 1) {
    ups.push(await once(false));
    downs.push(await once(true));
  }
  return { upload: median(ups), download: median(downs), by: 'Node TLS' };
}

async function openSendForFile(a, b) {
  await a.openFromPopover('#menu-qs-file', 'send');
  await a.waitIn('send', 'the send window loaded for a file', `
    const chip = document.querySelector('.send-device-chip[data-device-id="' + arguments[0] + '"]');
    const tab = document.querySelector('.send-type-tab-active');
    return !document.querySelector('.send-banner-error') && !!chip && chip.classList.contains('send-device-chip-selected') &&
      !!tab && tab.getAttribute('data-send-type') === 'file';`, { args: [deviceId.get(b)], timeout: 20000 });
}

async function closeReceiveWindow(b) {
  const id = await waitFor('B\'s receive window', () => desktop.windowByTitle(b.app.pid, 'Received Content'));
  await desktop.activate(id);
  await desktop.keys('alt+F4');
  await b.waitVisible('receive', false);
}

async function round(a, b, file, n, bytes = FILE_BYTES) {
  await openSendForFile(a, b);
  // The floor first, in the send window's web view, so that its garbage stays out of B's figures.
  const floor = await sealOpenInPage(a, 'send', FILE_BYTES);
  // A file card left from the last round: removed, so that this round reads the file anew.
  await a.eval('send', 'document.querySelector("#send-remove-file")?.click(); return true');
  await a.answerFileDialog(() => a.clickElement('send', '#send-upload-file'), file);
  await a.waitIn('send', 'the picked file', 'return !!document.querySelector(".send-file-card-name")', { timeout: 30000 });
  await a.waitIn('send', 'Send enabled', 'const b = document.querySelector("#send-submit-btn"); return !!b && !b.disabled');

  // Right after the start the receive window may have no page yet: nothing to mark then.
  if (await b.hasPage('receive')) await b.eval('receive', 'const r = document.querySelector(".receive-root"); if (r) r.dataset.benchSeen = "1"; return true');
  await delay(2000);
  const pssBefore = pssTree(b.app.pid);

  await startStallProbe(a, 'send');
  await a.clickElement('send', '#send-submit-btn');
  await b.waitVisible('receive', true, 60000);
  await startStallProbe(b, 'receive');
  await b.waitIn('receive', 'B to show "Save to file"', `
    const root = document.querySelector('.receive-root');
    if (!root || root.dataset.benchSeen) return null;
    const error = document.querySelector('.receive-error-body');
    if (error) throw new Error('the receive window shows an error: ' + error.textContent);
    return !!document.querySelector('#receive-save-btn');`, { timeout: 60000 });
  const gapsA = await readStallProbe(a, 'send');
  const gapsB = await readStallProbe(b, 'receive');

  const saved = path.join(b.installation.home, 'Downloads', `bench-${n}.bin`);
  await b.answerFileDialog(() => b.clickElement('receive', '#receive-save-btn'), saved, { save: true });
  await b.waitIn('receive', 'the toast "Saved"', 'return [...document.querySelectorAll(".receive-toast")].some((t) => t.textContent === "Saved")', { timeout: 30000 });
  if (statSync(saved).size !== bytes) throw new Error(`the saved file has ${statSync(saved).size} bytes`);

  const marks = Object.fromEntries([...(await a.eval('send', MARKS)), ...(await b.eval('receive', MARKS))]);
  await closeReceiveWindow(b);
  const pssAfter = [];
  let waited = 0;
  for (const ms of SETTLE_MS) {
    await delay(ms - waited);
    waited = ms;
    pssAfter.push(pssTree(b.app.pid));
  }
  const floorTls = await tlsFloor(FILE_BYTES);
  // A: from Send until its records are made (the send window then hides); B: while it receives.
  const stallA = longestStall(gapsA, marks['send.start'], marks['record.end']);
  const stallB = longestStall(gapsB, marks['receive.start'], marks.shown);
  const span = (from, to) => marks[to] - marks[from];
  const figures = {
    total: span('send.start', 'shown'),
    read: span('read.start', 'read.end'),
    prepare: span('send.start', 'encrypt.start'),
    encrypt: span('encrypt.start', 'encrypt.end'),
    upload: span('upload.start', 'upload.end'),
    record: span('record.start', 'record.end'),
    notify: span('record.start', 'receive.start'),
    fetchRecord: span('receive.start', 'download.start'),
    download: span('download.start', 'download.end'),
    decrypt: span('download.end', 'decrypt.end'),
    render: span('decrypt.end', 'shown'),
    save: span('save.start', 'save.end'),
    tlsUpload: floorTls.upload,
    tlsDownload: floorTls.download,
    tlsUploadNew: floorTls.uploadNew,
    tlsDownloadNew: floorTls.downloadNew,
    seal: floor.seal,
    open: floor.open,
    floor: floor.seal + floor.open,
    stallA: stallA.ms,
    stallB: stallB.ms,
    pssBefore: mb(pssBefore),
    pssAfter: mb(pssAfter.at(-1)),
    pssAfterFirst: mb(pssAfter[0]),
    pssAfterSecond: mb(pssAfter[1]),
  };
  figures.ratio = figures.total / figures.floor;
  console.log(`longest stall on A ${stallA.ms.toFixed(0)} ms, ${phaseAt(marks, stallA.endedAt)}; on B ${stallB.ms.toFixed(0)} ms, ${phaseAt(marks, stallB.endedAt)}`);
  figures.uploadRatio = figures.upload / figures.tlsUpload;
  figures.downloadRatio = figures.download / figures.tlsDownload;
  figures.uploadNewRatio = figures.upload / figures.tlsUploadNew;
  figures.downloadNewRatio = figures.download / figures.tlsDownloadNew;
  tlsFloorBy = floorTls.by;
  return figures;
}

const LINES = [
  ['Send -> "Save to file" shown', 'total', 'ms'],
  ['  read (picking, before Send)', 'read', 'ms'],
  ['  A: session and keys', 'prepare', 'ms'],
  ['  encrypt', 'encrypt', 'ms'],
  ['  upload (PUT)', 'upload', 'ms'],
  ['  record (POST)', 'record', 'ms'],
  ['  notify (POST sent -> B starts)', 'notify', 'ms'],
  ['  B: session, record, envelope', 'fetchRecord', 'ms'],
  ['  download (GET)', 'download', 'ms'],
  ['  decrypt', 'decrypt', 'ms'],
  ['  render', 'render', 'ms'],
  ['  save (after the save dialog)', 'save', 'ms'],
  ['bare secretbox seal, A\'s web view', 'seal', 'ms'],
  ['bare secretbox open, A\'s web view', 'open', 'ms'],
  ['bare seal + open', 'floor', 'ms'],
  ['ratio (Send -> shown) / (seal + open)', 'ratio', ''],
  ['raw loopback TLS, 50 MiB up', 'tlsUpload', 'ms'],
  ['raw loopback TLS, 50 MiB down', 'tlsDownload', 'ms'],
  ['ratio upload / raw TLS up', 'uploadRatio', ''],
  ['ratio download / raw TLS down', 'downloadRatio', ''],
  ['raw loopback TLS, 50 MiB up into new memory', 'tlsUploadNew', 'ms'],
  ['raw loopback TLS, 50 MiB down into new memory', 'tlsDownloadNew', 'ms'],
  ['ratio upload / raw TLS up into new memory', 'uploadNewRatio', ''],
  ['ratio download / raw TLS down into new memory', 'downloadNewRatio', ''],
  ['longest main-thread stall, A: Send -> records made', 'stallA', 'ms'],
  ['longest main-thread stall, B: receive -> shown', 'stallB', 'ms'],
  ['PSS of B before the receive', 'pssBefore', 'MB'],
  [`PSS of B ${SETTLE_MS[0] / 1000} s after the window closed`, 'pssAfterFirst', 'MB'],
  [`PSS of B ${SETTLE_MS[1] / 1000} s after the window closed`, 'pssAfterSecond', 'MB'],
  [`PSS of B ${SETTLE_MS.at(-1) / 1000} s after the window closed`, 'pssAfter', 'MB'],
];

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function print(title, rows) {
  console.log(`\n${title}`);
  for (const [label, key, unit] of LINES) {
    const values = rows.map((r) => r[key]);
    if (!values.some(Number.isFinite)) continue; // a floor this run could not measure
    const shown = values.map((v) => (unit === '' ? v.toFixed(2) : v.toFixed(unit === 'MB' ? 0 : 0))).join('  ');
    const m = median(values);
    console.log(`${label.padEnd(52)} ${(unit === '' ? m.toFixed(2) : m.toFixed(0)).padStart(7)} ${unit.padEnd(2)}   (${shown})`);
  }
}

async function main() {
  rig = await Rig.start('bench-transfer');
  try {
    await rig.backend.control('POST', 'users', { email: EMAIL });
    const a = await signedInDesktop('a');
    const b = await signedInDesktop('b');
    const dir = path.join(a.installation.home, 'Documents');
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'fifty.bin');
    writeFileSync(file, randomBytes(FILE_BYTES));
    // A small file first, so that B's receive window has shown a transfer
    // once before any round measures B's memory.
    const small = path.join(dir, 'small.bin');
    writeFileSync(small, randomBytes(4096));
    await round(a, b, small, 0, 4096);
    const rows = [];
    for (let n = 1; n <= ROUNDS; n += 1) {
      const row = await round(a, b, file, n);
      rows.push(row);
      print(`round ${n}`, [row]);
    }
    print(`median of ${ROUNDS} rounds (each round's value in brackets; raw TLS by ${tlsFloorBy})`, rows);
  } finally {
    await rig.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
