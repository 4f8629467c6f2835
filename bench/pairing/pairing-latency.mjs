// The time from a phone's claim of a pairing code to the pairing window
// closing, on a signed-out desktop (the phone signs it in), over N rounds:
// each round starts the real program on a fresh installation, opens the
// pairing window from the popover's QR button, reads its code from a
// screenshot, claims the channel as the phone does (the backend's control API) and
// times until the window has gone. Also printed per round: what the window's
// status line said when the claim was made (a realtime warning means the
// window had only its slow status checks), the status checks the backend
// answered between the claim and the close, whether the program had a
// realtime connection dropped while it was being made (the pairing window's
// page loads hidden and may be shown just then), and the machine's load.
//   bench/pairing/run [--rounds N]
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { outputDir } from '../../tests/e2e/lib/env.mjs';
import { readQrCode } from '../../tests/e2e/lib/qr.mjs';
import { Rig } from '../../tests/e2e/lib/rig.mjs';
import { waitFor } from '../../tests/e2e/lib/wait.mjs';

const EMAIL = 'bench-pairing@example.test';
const QR_PREFIX = 'zorvu://p?c=';
const roundsArg = process.argv.indexOf('--rounds');
const ROUNDS = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 20;
// Longer than the signed-out flow's status poll period (30 s), so that a round
// that lost its broadcast still ends, and shows it.
const CLOSE_LIMIT_MS = 45_000;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function round(rig, n) {
  const installation = await rig.installation(`desktop-${n}`);
  const program = await rig.program(installation, `round-${n}`);
  try {
    await program.showPopover();
    await program.openFromPopover('#header-qr-btn', 'qr-pairing');
    await program.waitIn('qr-pairing', 'the QR code drawn', 'return !!document.querySelector("#qr-code svg")', { timeout: 30000 });
    // The channel the code names, read from the window's pixels as a phone's camera reads it.
    const payload = await waitFor('a readable code', async () => readQrCode(await program.screenshot('qr-pairing', `bench-pairing-${n}`)),
      { timeout: 10000, interval: 200 });
    const channelId = decodeURIComponent(payload.slice(QR_PREFIX.length));
    const status = await program.eval('qr-pairing', 'return document.getElementById("pairing-network-status").textContent');
    await rig.backend.control('DELETE', 'records');
    const claimedAt = Date.now();
    await rig.backend.control('POST', 'pairing/claim', { channel_id: channelId, email: EMAIL });
    await waitFor('the pairing window to close', async () => !(await program.scanWindows()).has('qr-pairing'),
      { timeout: CLOSE_LIMIT_MS, interval: 20 });
    const ms = Date.now() - claimedAt;
    const checks = (await rig.backend.requests()).filter((r) => r.path === '/api/pairing/channel/status').length;
    return { ms, status, checks };
  } finally {
    await program.stop().catch(() => undefined);
  }
}

/** Whether the round's program had a realtime connection dropped while it was being made (a hidden page shown then). */
const dropped = (n) => readFileSync(path.join(outputDir, 'bench-pairing', `round-${n}.program.log`), 'utf8')
  .includes('WebSocket is closed before the connection is established');

async function main() {
  const rig = await Rig.start('bench-pairing');
  try {
    await rig.backend.control('POST', 'users', { email: EMAIL });
    const times = [];
    let drops = 0;
    for (let n = 1; n <= ROUNDS; n += 1) {
      const r = await round(rig, n);
      times.push(r.ms);
      if (dropped(n)) drops += 1;
      console.log(`round ${n}: claim -> window closed ${r.ms} ms; status checks ${r.checks}; status line ${JSON.stringify(r.status)}; ` +
        `connection dropped while made: ${dropped(n) ? 'yes' : 'no'}; load ${os.loadavg()[0].toFixed(1)}`);
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`claim -> window closed over ${ROUNDS} pairings: median ${quantile(sorted, 0.5)} ms, p90 ${quantile(sorted, 0.9)} ms, max ${sorted.at(-1)} ms, min ${sorted[0]} ms; ` +
      `${times.filter((t) => t > 5000).length} over 5 s; ${drops} rounds had a connection dropped while it was made`);
  } finally {
    await rig.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
