// Transfers that the phone sends to a desktop reach the desktop's receive
// window exactly once: sent while the popover is opened again and again
// (each opening starts the realtime services anew), while the program
// starts, while it is not running, and across a restart of the backend.
// What the receive window was handed is read from the console of every
// run of the program. A file that could not be received for want of the
// object store's credentials file is offered again once the file is there.
import assert from 'node:assert/strict';
import { renameSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { Phone } from '../lib/phone.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

const EMAIL = 'inbox@example.test';
// How long a transfer may take to reach the receive window once sent
// (a lost connection is tried again after 1, 2, 4 ... s).
const ARRIVAL_MS = 30000;

let rig, installation, program, phone, desktop;
let runs = 0;
const sent = []; // ids of the transfers sent to the desktop, in order

const between = (low, high) => low + Math.random() * (high - low);

// The program of the installation, started; its runs are numbered for their logs.
function start(options = {}) {
  runs += 1;
  return rig.program(installation, `run-${runs}`, options);
}

async function quit() {
  await program.quitFromTrayMenu();
  assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
}

async function send(what) {
  const transfer = await phone.sendText(desktop, `${what} #${sent.length + 1}`);
  sent.push(transfer.id);
  return transfer.id;
}

// The transfer ids the receive window was handed, over every run so far, in order.
function handedOver() {
  return rig.programs.flatMap((p) =>
    p.consoleLines().flatMap((line) => {
      const m = /\[ReceiveWindow\] transfer-incoming (\S+)/.exec(line);
      return m ? [m[1]] : [];
    }));
}

// Every transfer sent so far has reached the receive window, and none twice (nor one not sent).
async function eachArrivedOnce(what) {
  await waitFor(`${what}: every transfer in the receive window`, () => sent.every((id) => handedOver().includes(id)), {
    timeout: ARRIVAL_MS,
    interval: 250,
  }).catch((err) => {
    throw new Error(`${err.message}; missing: ${JSON.stringify(sent.filter((id) => !handedOver().includes(id)))}`);
  });
  // A transfer handed over twice would come at once: the inbox hands over what it has read together.
  await delay(1500);
  assert.deepEqual([...handedOver()].sort(), [...sent].sort(), `${what}: each transfer once`);
}

before(async () => {
  rig = await Rig.start('inbox', { keepBackendState: true });
  phone = await Phone.join(rig.backend, EMAIL);
  installation = await rig.installation('desktop');
  const { code } = await rig.backend.control('POST', 'desktop-code', { email: EMAIL });
  program = await start({ args: [`zorvu://auth/callback?code=${code}`] });
  const id = await waitFor('the desktop registered', () => program.storeValue('desktop_device_row_id'), { timeout: 30000 });
  desktop = await waitFor('the desktop listed with its key', async () =>
    (await phone.devices()).find((d) => d.id === id && d.public_key));
});
after(() => rig?.close());

describe('incoming transfers reach the receive window exactly once', () => {
  test('sent while the popover is opened again and again', async () => {
    // Each opening starts the realtime services anew: a transfer is sent as
    // they stop (presence logs its channel closed), while they start again.
    const restarts = () => program.consoleLines().filter((l) => /account presence subscribe .* status: CLOSED/.test(l)).length;
    for (let i = 0; i < 6; i += 1) {
      const before = restarts();
      await program.showPopover();
      await waitFor('the realtime services to start anew', () => restarts() > before, { timeout: 10000, interval: 20 });
      await send('refocus');
    }
    await eachArrivedOnce('refocus loop');
  });

  test('sent while the program starts', async () => {
    await quit();
    const starting = start();
    for (let i = 0; i < 3; i += 1) {
      await send('starting');
      await delay(300);
    }
    program = await starting;
    await eachArrivedOnce('start');
  });

  test('sent while the program is not running', async () => {
    await quit();
    for (let i = 0; i < 3; i += 1) await send('offline');
    program = await start();
    await eachArrivedOnce('not running');
  });

  test('sent as the backend comes back from a restart', async () => {
    await rig.backend.stop();
    await delay(2000);
    await rig.backend.start();
    for (let i = 0; i < 3; i += 1) await send('after restart');
    await eachArrivedOnce('backend restart');
  });

  test('a file received without the store\'s credentials file is offered again, and shown, once the file is there', async () => {
    const credentials = installation.credentialsFile;
    renameSync(credentials, `${credentials}.away`);
    const name = 'needs-credentials.bin';
    const file = await phone.sendFile(desktop, { name, mimeType: 'application/octet-stream', bytes: Buffer.alloc(4096, 7) });
    await program.waitIn('receive', 'the receive window to fail without the credentials file',
      'return !!document.querySelector(".receive-error-body")', { timeout: ARRIVAL_MS });

    renameSync(`${credentials}.away`, credentials);
    await quit();
    program = await start();
    await program.waitIn('receive', 'the file shown once the credentials file is there',
      'const n = document.querySelector(".receive-file-inline-name"); return n && n.textContent === arguments[0]', { timeout: ARRIVAL_MS, args: [name] });
    await delay(1500);
    const handed = handedOver();
    assert.equal(handed.filter((id) => id === file.id).length, 2, 'the file handed over twice: failing, then shown');
    assert.deepEqual(handed.filter((id) => id !== file.id).sort(), [...sent].sort(), 'every other transfer still once');
  });
});
