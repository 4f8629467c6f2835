// The realtime service probed the way a hostile anonymous client would, and
// flooded by a client that may broadcast. Prints what each probe got in and
// the backend's resident memory: idle, at the probe's end and its peak
// (VmHWM from /proc/<pid>/status). It asserts nothing.
//
//   NODE_EXTRA_CA_CERTS="$(scripts/local-tls dir)/ca.crt" node bench/backend/realtime-probe.mjs \
//     [--joins 600] [--bindings 1000] [--sockets 1000] [--topics 40] [--rejoins 100] [--broadcasts 1000] [--bin PATH]
//
// 1. joins: one anonymous socket sends --joins phx_join messages, each once
//    the one before was answered, each with --bindings postgres_changes
//    bindings (about 1 MB); when the server closes the socket, the rest go
//    on a new one.
// 2. sockets: --sockets anonymous sockets from one peer, opened 100 at a
//    time; each one let in joins --topics topics of 10 bindings each, then
//    stops reading and joins its first topic --rejoins times more.
// 3. flood: 8 sockets of one account join its presence channel and stop
//    reading; a ninth sends --broadcasts broadcasts of 900 KB there, and an
//    anonymous socket sends as many to that account's desktop inbox topic.
//
// Each probe has a server of its own, in memory on a free port with the
// control API on (so its record of broadcasts is kept too); --bin picks
// another server executable (default build/backend/zorvu-backend).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../..');
const requireFromTests = createRequire(join(top, 'backend/tests/package.json'));
const { default: WebSocket } = await import(pathToFileURL(requireFromTests.resolve('ws')).href);

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : process.argv[at + 1];
}
const JOINS = Number(option('joins', 600));
const BINDINGS = Number(option('bindings', 1000));
const SOCKETS = Number(option('sockets', 1000));
const TOPICS = Number(option('topics', 40));
const BROADCASTS = Number(option('broadcasts', 1000));
const REJOINS = Number(option('rejoins', 100));
const bin = option('bin');
if (bin) process.env.ZORVU_BACKEND_BIN = resolve(bin);

const MB = 1024 * 1024;
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (field) => Number(status.match(new RegExp(`${field}:\\s+(\\d+) kB`))[1]);
  return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}
const mb = (x) => `${x.toFixed(1)} MB`;

// A raw socket of the realtime protocol: replies by ref, a count of the
// broadcasts read, how it ended. `opened` is false when the upgrade was
// refused or failed.
class Socket {
  constructor(srv) {
    this.ws = new WebSocket(`${srv.url.replace('https:', 'wss:')}/realtime/v1/websocket?apikey=${srv.anonKey}&vsn=2.0.0`);
    this.replies = new Map();
    this.waiting = new Map();
    this.refused = 0;
    this.broadcasts = 0;
    this.closed = null;
    this.ref = 0;
    this.opened = new Promise((done) => {
      this.ws.once('open', () => done(true));
      this.ws.once('unexpected-response', () => done(false));
      this.ws.once('error', () => done(false));
    });
    this.ws.on('message', (data) => {
      const [, ref, , event, payload] = JSON.parse(data.toString());
      if (event === 'broadcast') this.broadcasts++;
      if (event !== 'phx_reply') return;
      if (payload.status !== 'ok') this.refused++;
      this.waiting.get(ref)?.(payload.status === 'ok');
      this.waiting.delete(ref);
    });
    this.ended = new Promise((done) =>
      this.ws.on('close', (code) => {
        this.closed = code;
        for (const fn of this.waiting.values()) fn(false);
        this.waiting.clear();
        done(code);
      }),
    );
    this.ws.on('error', () => {});
  }

  // Sends one message; with `wait`, resolves with whether its reply said "ok".
  send(topic, event, payload, wait = true) {
    const ref = String(++this.ref);
    const reply = wait ? new Promise((done) => this.waiting.set(ref, done)) : undefined;
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(['1', ref, `realtime:${topic}`, event, payload]));
    else this.waiting.get(ref)?.(false);
    return reply;
  }

  heartbeat() {
    const ref = String(++this.ref);
    const reply = new Promise((done) => this.waiting.set(ref, done));
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify([null, ref, 'phoenix', 'heartbeat', {}]));
    else this.waiting.get(ref)?.(false);
    return reply;
  }

  close() {
    this.ws.terminate();
  }
}

function bindings(n, filterBytes) {
  return Array.from({ length: n }, (_, i) => ({
    event: 'INSERT',
    schema: 'public',
    table: 'transfers',
    filter: `receiver_device_id=eq.${String(i).padStart(filterBytes, '0')}`,
  }));
}

// 1. Joins of about a megabyte each from one anonymous socket, each sent
// once the one before was answered.
async function joinProbe(srv) {
  const config = { postgres_changes: bindings(BINDINGS, 900) };
  const bytes = JSON.stringify(['1', '1', 'realtime:probe-0', 'phx_join', { config }]).length;
  let sent = 0, accepted = 0, refused = 0, sockets = 0;
  while (sent < JOINS) {
    const s = new Socket(srv);
    sockets++;
    if (!(await s.opened)) break;
    while (sent < JOINS && s.closed === null) {
      const reply = s.send(`probe-${sent}`, 'phx_join', { config });
      sent++;
      if (await Promise.race([reply, s.ended.then(() => false)])) accepted++;
    }
    refused += s.refused;
    s.close();
    await s.ended;
  }
  return `${sent} joins of ${(bytes / MB).toFixed(2)} MB on ${sockets} socket(s): ${accepted} accepted, ${refused} refused`;
}

// 2. Many sockets from one peer, each joining what it is let.
async function socketProbe(srv) {
  const held = [];
  let refused = 0, topics = 0;
  const config = { postgres_changes: bindings(10, 40) };
  for (let start = 0; start < SOCKETS; start += 100) {
    const batch = Array.from({ length: Math.min(100, SOCKETS - start) }, () => new Socket(srv));
    const opened = await Promise.all(batch.map((s) => s.opened));
    batch.forEach((s, i) => (opened[i] ? held.push(s) : (refused++, s.close())));
  }
  await Promise.all(
    held.map(async (s) => {
      for (let t = 0; t < TOPICS; t++) if (await s.send(`topic-${t}`, 'phx_join', { config })) topics++;
    }),
  );
  // Then each stops reading and joins its first topic again and again: every
  // answer echoes its bindings, about 15 KB.
  const echoed = { postgres_changes: bindings(10, 1400) };
  for (const s of held) s.ws.pause();
  for (let i = 0; i < REJOINS; i++) {
    for (const s of held) s.send('topic-0', 'phx_join', { config: echoed }, false);
    if (i % 10 === 9) await new Promise((r) => setTimeout(r, 5));
  }
  await new Promise((r) => setTimeout(r, 2000));
  const at = memory(srv.pid);
  for (const s of held) s.close();
  await Promise.all(held.map((s) => s.ended));
  return { text: `${held.length} of ${SOCKETS} sockets let in (${refused} refused), ${topics} topics joined`, at };
}

// 3. A flood of broadcasts at readers that do not read, and at an inbox.
async function floodProbe(srv) {
  const { user, session } = await srv.control('users', { body: { email: 'flood@example.com' } });
  const { device } = await srv.control('devices', { body: { user_id: user.id, type: 'desktop', name: 'Desk' } });
  const presence = `account_presence:${user.id}`;
  const join = async (topic, config, token) => {
    const s = new Socket(srv);
    await s.opened;
    await s.send(topic, 'phx_join', { config, access_token: token });
    return s;
  };
  const readers = [];
  for (let i = 0; i < 8; i++) {
    const s = await join(presence, { private: true }, session.access_token);
    s.ws.pause();
    readers.push(s);
  }
  const inbox = await join(`transfers_rx_${device.id}`, {}, session.access_token);
  const sender = await join(presence, { private: true }, session.access_token);
  const anonymous = await join(`transfers_rx_${device.id}`, {});
  const payload = { blob: 'x'.repeat(900 * 1024) };
  // Paced by a heartbeat every 20: its answer comes after theirs.
  const pace = (s) => Promise.race([s.heartbeat(), s.ended]);
  for (let i = 0; i < BROADCASTS; i++) {
    sender.send(presence, 'broadcast', { type: 'broadcast', event: 'pulse', payload }, false);
    anonymous.send(`transfers_rx_${device.id}`, 'broadcast', { type: 'broadcast', event: 'transfer', payload }, false);
    if (i % 20 === 19) await Promise.all([pace(sender), pace(anonymous)]);
  }
  await Promise.all([pace(sender), pace(anonymous)]);
  const at = memory(srv.pid);
  // A reader that does not read does not see its close either: the server says.
  const slowClosed = (srv.output().match(/fell behind/g) ?? []).length;
  const text =
    `${BROADCASTS} of 900 KB on the account channel (${sender.refused} refused, ` +
    `${slowClosed} sockets closed as slow readers); ${BROADCASTS} anonymous ones to the inbox: ` +
    `${inbox.broadcasts} heard there, the sender ${anonymous.closed === null ? 'still open' : `closed with ${anonymous.closed}`}`;
  for (const s of [...readers, inbox, sender, anonymous]) s.close();
  return { text, at };
}

const { startServer } = await import(pathToFileURL(join(top, 'backend/tests/helpers/server.mjs')).href);
console.log(`server: ${process.env.ZORVU_BACKEND_BIN ?? 'build/backend/zorvu-backend'}, a new one for each probe`);
let peak = 0;
for (const [name, probe] of [['joins', joinProbe], ['sockets', socketProbe], ['flood', floodProbe]]) {
  const srv = await startServer();
  try {
    const idle = memory(srv.pid).rss;
    const result = await probe(srv);
    const { text, at } = typeof result === 'string' ? { text: result, at: memory(srv.pid) } : result;
    const hwm = memory(srv.pid).hwm;
    peak = Math.max(peak, hwm);
    console.log(`${name}: ${text}`);
    console.log(`  RSS idle ${mb(idle)}, at the end ${mb(at.rss)}, peak (VmHWM) ${mb(hwm)}`);
  } finally {
    await srv.stop();
  }
}
console.log(`peak RSS (VmHWM) of the three: ${mb(peak)}`);
