// The local backend under load: C clients (100), each a signed-in desktop of
// its own account on one keep-alive TLS connection and one realtime socket,
// send R requests (1,000) each, in a fixed mix: the device list, a transfer
// post, a small object PUT and its GET, and a realtime channel join. Prints
// requests per second, latency percentiles (all and per kind), the server's
// resident memory before and after, and checks every posted transfer: each
// one the server acknowledged is listed exactly once, and each is heard once
// on the account's realtime inbox. It asserts nothing.
//
//   NODE_EXTRA_CA_CERTS="$(scripts/local-tls dir)/ca.crt" node bench/backend/load.mjs \
//     [--clients 100] [--requests 1000] [--rounds 1] [--workers 4] [--memory] [--server-args "..."]
//
// The clients run in worker threads (--workers), so that the clients' own
// TLS work does not set the pace. With --rounds the whole load runs again on
// the same server (the resident memory after each round tells growth that
// levels off from growth that does not). The server runs on a free port with a
// temporary data dir (--memory: in memory).
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../..');
const requireFromTests = createRequire(join(top, 'backend/tests/package.json'));
const { AwsClient } = await import(pathToFileURL(requireFromTests.resolve('aws4fetch')).href);
const { default: WebSocket } = await import(pathToFileURL(requireFromTests.resolve('ws')).href);

const KINDS = ['devices', 'transfer', 'put', 'get', 'join'];
const OBJECT_BYTES = 1024;

// --- one client's connection -------------------------------------------------

// One request on the client's own keep-alive connection; resolves with the
// status and the body text, never rejects (a transport failure is status 0).
function request(agent, url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((done) => {
    const req = https.request(url, { method, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', (e) => done({ status: 0, text: String(e) }));
    });
    req.on('error', (e) => done({ status: 0, text: String(e) }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The realtime socket of one client: joins and their replies, and the row
// changes heard on the inbox channel.
class Socket {
  constructor(url, anonKey) {
    this.ws = new WebSocket(`${url.replace('https:', 'wss:')}/realtime/v1/websocket?apikey=${anonKey}&vsn=2.0.0`);
    this.ref = 0;
    this.waiting = new Map();
    this.heard = [];
    this.opened = new Promise((ok, fail) => {
      this.ws.once('open', ok);
      this.ws.once('error', fail);
    });
    this.ws.on('message', (data) => {
      const [, ref, , event, payload] = JSON.parse(data.toString());
      if (event === 'phx_reply' && this.waiting.has(ref)) {
        this.waiting.get(ref)(payload.status === 'ok');
        this.waiting.delete(ref);
      } else if (event === 'postgres_changes') {
        this.heard.push(payload.data.record.id);
      }
    });
    this.ws.on('close', () => {
      for (const fn of this.waiting.values()) fn(false);
      this.waiting.clear();
    });
  }

  // Sends one message; resolves with whether its reply said "ok".
  push(topic, event, payload) {
    const ref = String(++this.ref);
    return new Promise((done) => {
      if (this.ws.readyState !== WebSocket.OPEN) return done(false);
      this.waiting.set(ref, done);
      this.ws.send(JSON.stringify([ref, ref, topic, event, payload]));
    });
  }

  join(topic, token, postgresChanges = []) {
    return this.push(`realtime:${topic}`, 'phx_join', {
      config: { broadcast: { self: false, ack: false }, presence: { key: '' }, postgres_changes: postgresChanges, private: false },
      access_token: token,
    });
  }
}

async function runClient(cfg, account, s3, requests, record) {
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
  const auth = { Authorization: `Bearer ${account.token}`, Origin: 'app://localhost' };
  const socket = new Socket(cfg.url, cfg.anonKey);
  await socket.opened;
  const inbox = await socket.join(`inbox:${account.desktop}`, account.token, [
    { event: 'INSERT', schema: 'public', table: 'transfers', filter: `receiver_device_id=eq.${account.phone}` },
  ]);
  if (!inbox) throw new Error('the inbox join was refused');
  const acked = [];
  const body = Buffer.alloc(OBJECT_BYTES, account.index % 256);
  let lastKey = null;
  for (let i = 0; i < requests; i++) {
    const kind = KINDS[i % KINDS.length];
    const t = performance.now();
    let ok = false;
    if (kind === 'devices') {
      const r = await request(agent, `${cfg.url}/api/devices`, { headers: auth });
      ok = r.status === 200;
    } else if (kind === 'transfer') {
      const batch = crypto.randomUUID();
      const r = await request(agent, `${cfg.url}/api/transfers`, {
        method: 'POST',
        headers: { ...auth, 'Content-Type': 'application/json' },
        body: JSON.stringify({
          receiver_device_id: account.phone,
          sender_device_id: account.desktop,
          transfer_type: 'text',
          encrypted_payload: JSON.stringify({ v: 1, n: batch }),
          file_size: 5,
          send_batch_id: batch,
        }),
      });
      ok = r.status === 201;
      if (ok) acked.push({ id: JSON.parse(r.text).transfer.id, batch });
    } else if (kind === 'put' || kind === 'get') {
      const key = kind === 'put' ? `${account.user}/${crypto.randomUUID()}.enc` : lastKey;
      const url = `${cfg.url}/storage/v1/s3/transfers/${key}`;
      const signed = await s3.sign(url, {
        method: kind === 'put' ? 'PUT' : 'GET',
        headers: kind === 'put' ? { 'Content-Type': 'application/octet-stream' } : {},
        body: kind === 'put' ? body : undefined,
      });
      // A declared length: the store, as S3 does, refuses a chunked body.
      const headers = Object.fromEntries(signed.headers);
      if (kind === 'put') headers['content-length'] = String(body.length);
      const r = await request(agent, url, {
        method: signed.method,
        headers,
        body: kind === 'put' ? body : undefined,
      });
      ok = r.status === 200 && (kind === 'put' || r.text.length === OBJECT_BYTES);
      if (kind === 'put' && ok) lastKey = key;
    } else {
      ok = await socket.join(`load:${account.index}:${i}`, account.token);
      socket.push(`realtime:load:${account.index}:${i}`, 'phx_leave', {});
    }
    record(kind, performance.now() - t, ok);
  }
  agent.destroy();
  return { acked, socket };
}

// --- worker: a share of the clients --------------------------------------------

if (!isMainThread) {
  const { cfg, accounts, requests } = workerData;
  const s3 = new AwsClient({ ...cfg.s3, service: 's3', retries: 0 });
  const latencies = Object.fromEntries(KINDS.map((k) => [k, []]));
  let errors = 0;
  const record = (kind, ms, ok) => {
    latencies[kind].push(ms);
    if (!ok) errors++;
  };
  parentPort.once('message', async () => {
    const results = await Promise.all(accounts.map((a) => runClient(cfg, a, s3, requests, record)));
    parentPort.postMessage({ type: 'done' });
    // Give the inboxes time to hear the last inserts before reporting them.
    parentPort.once('message', () => {
      const out = results.map((r, i) => ({ user: accounts[i].user, acked: r.acked, heard: r.socket.heard }));
      for (const r of results) r.socket.ws.close();
      parentPort.postMessage({ type: 'report', latencies, errors, clients: out });
    });
  });
}

// --- main: server, accounts, workers, report ----------------------------------

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  return typeof fallback === 'boolean' ? true : process.argv[at + 1];
}

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rss: Number(status.match(/VmRSS:\s+(\d+) kB/)[1]), hwm: Number(status.match(/VmHWM:\s+(\d+) kB/)[1]) };
}

// The server's CPU time in seconds (user + system) and its thread count.
function cpu(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const threads = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/Threads:\s+(\d+)/)[1]);
  return { seconds: (Number(fields[11]) + Number(fields[12])) / 100, threads };
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function listAll(cfg, token) {
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
  const rows = [];
  for (let offset = 0; ; offset += 100) {
    const r = await request(agent, `${cfg.url}/api/transfers?limit=100&offset=${offset}`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    if (r.status !== 200) throw new Error(`listing answered ${r.status}: ${r.text}`);
    const page = JSON.parse(r.text).transfers;
    rows.push(...page);
    if (page.length < 100) break;
  }
  agent.destroy();
  return rows;
}

if (isMainThread) {
  const clients = Number(option('clients', 100));
  const requests = Number(option('requests', 1000));
  const workers = Math.min(clients, Number(option('workers', 4)));
  const memory = option('memory', false);
  const serverArgs = String(option('server-args', '')).split(' ').filter(Boolean);
  const rounds = Number(option('rounds', 1));

  const { startServer } = await import(pathToFileURL(join(top, 'backend/tests/helpers/server.mjs')).href);
  const work = mkdtempSync(join(tmpdir(), 'zorvu-load-'));
  const srv = await startServer({ dataDir: memory ? undefined : join(work, 'data'), extraArgs: serverArgs });
  try {
    const creds = await srv.control('bucket-credentials', { method: 'GET' });
    const accounts = [];
    for (let i = 0; i < clients; i++) {
      const { user, session } = await srv.control('users', { body: { email: `load-${i}@example.com` } });
      const desktop = await srv.control('devices', { body: { user_id: user.id, name: 'Desk', type: 'desktop' } });
      const phone = await srv.control('devices', { body: { user_id: user.id, name: 'Phone' } });
      accounts.push({ index: i, user: user.id, token: session.access_token, desktop: desktop.device.id, phone: phone.device.id });
    }
    const cfg = {
      url: srv.url,
      anonKey: srv.anonKey,
      s3: { accessKeyId: creds.access_key_id, secretAccessKey: creds.secret_access_key, region: creds.region },
    };
    const before = rssKb(srv.pid);
    const cpuBefore = cpu(srv.pid);

    // One round: every client's requests, then what each heard and was
    // acknowledged; the sockets are closed at the end of the round.
    const runRound = async () => {
      const pool = [];
      for (let w = 0; w < workers; w++) {
        const share = accounts.filter((_, i) => i % workers === w);
        pool.push(new Worker(fileURLToPath(import.meta.url), { workerData: { cfg, accounts: share, requests } }));
      }
      const finished = pool.map((w) => new Promise((ok) => w.once('message', ok)));
      const start = performance.now();
      for (const w of pool) w.postMessage('go');
      await Promise.all(finished);
      const seconds = (performance.now() - start) / 1000;
      const during = rssKb(srv.pid);
      await new Promise((r) => setTimeout(r, 2000));
      const reports = await Promise.all(
        pool.map((w) => new Promise((ok) => {
          w.once('message', ok);
          w.postMessage('report');
        })),
      );
      for (const w of pool) await w.terminate();
      await new Promise((r) => setTimeout(r, 1000));
      return { seconds, during, reports, after: rssKb(srv.pid) };
    };

    const done = [];
    for (let round = 0; round < rounds; round++) {
      const r = await runRound();
      done.push(r);
      if (rounds > 1) {
        const n = r.reports.reduce((sum, x) => sum + KINDS.reduce((t, k) => t + x.latencies[k].length, 0), 0);
        console.log(`round ${round + 1}                ${(n / r.seconds).toFixed(0)} requests/s, RSS ${r.after.rss} kB after`);
      }
    }
    const seconds = done.reduce((t, r) => t + r.seconds, 0);
    const during = done.at(-1).during;
    const after = done.at(-1).after;
    const cpuAfter = cpu(srv.pid);
    const reports = done.flatMap((r) => r.reports);

    // Every acknowledged transfer listed once, none listed that was not acknowledged.
    let acked = 0, lost = 0, duplicated = 0, unacknowledged = 0, heardMissing = 0, heardTwice = 0;
    const perUser = new Map();
    for (const report of reports) {
      for (const c of report.clients) {
        const seen = perUser.get(c.user) ?? { user: c.user, acked: [], heard: [] };
        seen.acked.push(...c.acked);
        seen.heard.push(...c.heard);
        perUser.set(c.user, seen);
      }
    }
    for (const c of perUser.values()) {
      const account = accounts.find((a) => a.user === c.user);
      const rows = await listAll(cfg, account.token);
      const listed = new Map();
      for (const row of rows) listed.set(row.id, (listed.get(row.id) ?? 0) + 1);
      const batches = new Map();
      for (const row of rows) batches.set(row.send_batch_id, (batches.get(row.send_batch_id) ?? 0) + 1);
      const ackedIds = new Set(c.acked.map((t) => t.id));
      acked += c.acked.length;
      for (const t of c.acked) {
        const n = listed.get(t.id) ?? 0;
        if (n === 0) lost++;
        if (n > 1 || (batches.get(t.batch) ?? 0) > 1) duplicated++;
      }
      for (const id of listed.keys()) if (!ackedIds.has(id)) unacknowledged++;
      const heard = new Map();
      for (const id of c.heard) heard.set(id, (heard.get(id) ?? 0) + 1);
      for (const t of c.acked) {
        const n = heard.get(t.id) ?? 0;
        if (n === 0) heardMissing++;
        if (n > 1) heardTwice++;
      }
    }

    const all = [];
    const byKind = Object.fromEntries(KINDS.map((k) => [k, []]));
    let errors = 0;
    for (const r of reports) {
      errors += r.errors;
      for (const k of KINDS) {
        byKind[k].push(...r.latencies[k]);
        all.push(...r.latencies[k]);
      }
    }
    const fmt = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return `p50 ${percentile(s, 50).toFixed(1)} ms  p99 ${percentile(s, 99).toFixed(1)} ms  max ${s.at(-1).toFixed(1)} ms`;
    };
    console.log(`clients x requests     ${clients} x ${requests}${rounds > 1 ? ` x ${rounds} rounds` : ''} (${workers} client threads, ${memory ? 'memory' : 'data dir'})`);
    console.log(`requests               ${all.length} in ${seconds.toFixed(1)} s = ${(all.length / seconds).toFixed(0)} requests/s`);
    console.log(`errors                 ${errors}`);
    console.log(`latency, all           ${fmt(all)}`);
    for (const k of KINDS) console.log(`latency, ${k.padEnd(14)} ${fmt(byKind[k])}`);
    const busy = cpuAfter.seconds - cpuBefore.seconds;
    console.log(`server CPU             ${busy.toFixed(1)} s in ${seconds.toFixed(1)} s of load = ${(busy / seconds).toFixed(2)} cores, ${cpuAfter.threads} threads`);
    console.log(`server RSS             ${before.rss} kB before, ${during.rss} kB at the end of the load, ${after.rss} kB after (peak ${after.hwm} kB); after/before ${(after.rss / before.rss).toFixed(2)}`);
    console.log(`transfers              ${acked} acknowledged, ${lost} lost, ${duplicated} duplicated, ${unacknowledged} listed but not acknowledged`);
    console.log(`realtime inbox         ${acked - heardMissing} heard, ${heardMissing} not heard, ${heardTwice} heard twice`);
  } finally {
    await srv.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
