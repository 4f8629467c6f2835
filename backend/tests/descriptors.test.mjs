import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { startServer, waitFor } from './helpers/server.mjs';

// CPU seconds the process has used so far (user and system).
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function softFileLimit(pid) {
  return readFileSync(`/proc/${pid}/limits`, 'utf8').match(/Max open files\s+(\S+)/)[1];
}

function get(srv, path, agent) {
  return new Promise((resolve, reject) => {
    const req = https.get(`${srv.url}${path}`, { agent, timeout: 15_000 }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, reused: req.reusedSocket }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${path}`)));
    req.on('error', reject);
  });
}

describe('running out of file descriptors', () => {
  test('accepting backs off and logs once, open connections are served, and accepting resumes', async () => {
    const srv = await startServer({ control: false });
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    const fillers = [];
    const limit = softFileLimit(srv.pid);
    try {
      assert.equal((await get(srv, '/help', agent)).status, 200);
      const inUse = readdirSync(`/proc/${srv.pid}/fd`).length;
      execFileSync('prlimit', ['--pid', String(srv.pid), `--nofile=${inUse + 2}:`]);
      // Two of these are accepted; the rest wait in the listen queue.
      for (let i = 0; i < 8; i++) fillers.push(net.connect(Number(new URL(srv.url).port), '127.0.0.1').on('error', () => {}));
      const accepting = () => srv.output().match(/accept: .*/g) ?? [];
      await waitFor(() => accepting().length > 0, { what: 'the out-of-descriptors line' });

      const cpuBefore = cpuSeconds(srv.pid);
      await sleep(2000);
      const cpu = cpuSeconds(srv.pid) - cpuBefore;
      assert.ok(cpu < 0.5, `${cpu.toFixed(2)} CPU seconds in 2 s while out of descriptors`);
      assert.equal(accepting().length, 1, `logged once: ${accepting().slice(0, 3).join(' | ')}`);
      const open = await get(srv, '/help', agent);
      assert.equal(open.status, 200);
      assert.ok(open.reused, 'answered on the connection opened before');

      execFileSync('prlimit', ['--pid', String(srv.pid), `--nofile=${limit}:`]);
      for (const s of fillers) s.destroy();
      assert.equal((await get(srv, '/help', new https.Agent({ keepAlive: false }))).status, 200);
    } finally {
      agent.destroy();
      for (const s of fillers) s.destroy();
      await srv.stop();
    }
  });
});
