import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';
import { startServer, waitFor } from './helpers/server.mjs';
import { api, sharedClient, throwawayClient } from './helpers/clients.mjs';
import { aliceAndBob, textTransfer } from './helpers/accounts.mjs';

async function clientFor(srv, session) {
  const client = sharedClient(srv);
  const { error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  if (error) throw error;
  return client;
}

// Subscribes and resolves with the first deciding status.
function subscribe(channel) {
  return new Promise((resolve) => {
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') resolve({ status, err });
    });
  });
}

describe('realtime: joins, heartbeats, broadcasts and row inserts', () => {
  let srv, alice, bob, clients = [];
  before(async () => ({ srv, alice, bob } = await aliceAndBob()));
  after(async () => {
    for (const c of clients) {
      await c.removeAllChannels();
      await c.auth.stopAutoRefresh();
    }
    await srv.stop();
  });
  const track = (c) => (clients.push(c), c);

  test('the private account channel joins for its user, relays pulses with self delivery, refuses others', async () => {
    const a1 = track(await clientFor(srv, alice.session));
    const a2 = track(await clientFor(srv, alice.session));
    const topic = `account_presence:${alice.session.user.id}`;
    const got1 = [], got2 = [];
    const ch1 = a1.channel(topic, { config: { private: true, broadcast: { self: true } } }).on('broadcast', { event: 'pulse' }, (m) => got1.push(m));
    const ch2 = a2.channel(topic, { config: { private: true, broadcast: { self: true } } }).on('broadcast', { event: 'pulse' }, (m) => got2.push(m));
    assert.equal((await subscribe(ch1)).status, 'SUBSCRIBED');
    assert.equal((await subscribe(ch2)).status, 'SUBSCRIBED');
    const at = new Date().toISOString();
    assert.equal(await ch1.send({ type: 'broadcast', event: 'pulse', payload: { device_id: alice.device.id, at } }), 'ok');
    await waitFor(() => got1.length === 1 && got2.length === 1, { what: 'pulse on both connections' });
    assert.deepEqual(got2[0].payload, { device_id: alice.device.id, at });
    assert.equal(got2[0].event, 'pulse');

    const b = track(await clientFor(srv, bob.session));
    const intruder = b.channel(topic, { config: { private: true } });
    const joined = await subscribe(intruder);
    assert.equal(joined.status, 'CHANNEL_ERROR');
    assert.match(joined.err.message, /Unauthorized/);
    const anon = track(throwawayClient(srv));
    assert.equal((await subscribe(anon.channel(topic, { config: { private: true } }))).status, 'CHANNEL_ERROR');
  });

  test('heartbeats are answered', async () => {
    const c = track(await clientFor(srv, alice.session));
    const ch = c.channel('any-topic');
    await subscribe(ch);
    const statuses = [];
    c.realtime.onHeartbeat((s) => statuses.push(s));
    await c.realtime.sendHeartbeat();
    await waitFor(() => statuses.includes('ok'), { what: 'heartbeat reply' });
  });

  test('row inserts reach only the channel whose filter matches, and only the receiver\'s account', async () => {
    const mine = track(await clientFor(srv, alice.session));
    const sameAccountOtherDevice = track(await clientFor(srv, alice.session));
    const otherAccount = track(await clientFor(srv, bob.session));
    const listen = (client, name, deviceId, into) =>
      client
        .channel(name)
        .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `receiver_device_id=eq.${deviceId}` }, (p) => into.push(p));
    const got = [], gotPhone = [], gotBob = [];
    assert.equal((await subscribe(listen(mine, `transfers_rx_${alice.device.id}`, alice.device.id, got))).status, 'SUBSCRIBED');
    assert.equal((await subscribe(listen(sameAccountOtherDevice, `transfers_rx_${alice.phone.device.id}`, alice.phone.device.id, gotPhone))).status, 'SUBSCRIBED');
    // Another account names alice's device in its filter: the rows still stay hidden.
    assert.equal((await subscribe(listen(otherAccount, `transfers_rx_${alice.device.id}`, alice.device.id, gotBob))).status, 'SUBSCRIBED');

    const r = await api(srv, '/api/transfers', { method: 'POST', token: alice.session.access_token, body: textTransfer(alice.phone.device.id, alice.device.id) });
    assert.equal(r.status, 201);
    await waitFor(() => got.length === 1, { what: 'insert event' });
    assert.equal(got[0].eventType, 'INSERT');
    assert.equal(got[0].table, 'transfers');
    assert.equal(got[0].new.id, r.json.transfer.id);
    assert.equal(got[0].new.receiver_device_id, alice.device.id);
    assert.equal(typeof got[0].new.file_size, 'number');
    // A later insert for the phone proves delivery ran past the other channels.
    await api(srv, '/api/transfers', { method: 'POST', token: alice.session.access_token, body: textTransfer(alice.device.id, alice.phone.device.id) });
    await waitFor(() => gotPhone.length === 1, { what: 'phone insert' });
    assert.equal(got.length, 1);
    assert.equal(gotBob.length, 0);
  });

  test('a join with a filter the service does not support fails', async () => {
    const c = track(await clientFor(srv, alice.session));
    const ch = c.channel('bad-filter').on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: 'receiver_device_id=gt.1' }, () => {});
    const r = await subscribe(ch);
    assert.equal(r.status, 'CHANNEL_ERROR');
    const ch2 = c.channel('bad-table').on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'users' }, () => {});
    assert.equal((await subscribe(ch2)).status, 'CHANNEL_ERROR');
  });

  test('removing a device announces device_revoked on the account channel', async () => {
    const c = track(await clientFor(srv, alice.session));
    const got = [];
    const ch = c.channel(`account_presence:${alice.session.user.id}`, { config: { private: true, broadcast: { self: true } } })
      .on('broadcast', { event: 'device_revoked' }, (m) => got.push(m.payload));
    await subscribe(ch);
    const extra = await srv.control('devices', { body: { user_id: alice.session.user.id, name: 'Old phone' } });
    await srv.control('devices/remove', { body: { device_id: extra.device.id } });
    await waitFor(() => got.length === 1, { what: 'device_revoked' });
    assert.deepEqual(got[0], { device_id: extra.device.id });
    const { broadcasts } = await srv.control('broadcasts', { method: 'GET' });
    assert.ok(broadcasts.some((b) => b.event === 'device_revoked' && b.private));
  });

  test('an access token update keeps the channel; an expired one closes it', async () => {
    const c = track(await clientFor(srv, alice.session));
    const ch = c.channel(`account_presence:${alice.session.user.id}`, { config: { private: true } });
    await subscribe(ch);
    const { subscriptions } = await srv.control('subscriptions', { method: 'GET' });
    assert.ok(subscriptions.some((s) => s.private && s.caller.user_id === alice.session.user.id));
    const fresh = await throwawayClient(srv).auth.refreshSession({ refresh_token: alice.session.refresh_token });
    await c.realtime.setAuth(fresh.data.session.access_token);
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(ch.state, 'joined');
    // Bob's token may not hold alice's private channel.
    await c.realtime.setAuth(bob.session.access_token);
    await waitFor(() => ch.state === 'closed', { what: 'channel closed after a foreign token' });
  });

  test('invalid frames close that socket only; the server keeps serving', async () => {
    const url = srv.url.replace('https', 'wss') + `/realtime/v1/websocket?apikey=${encodeURIComponent(srv.anonKey)}&vsn=2.0.0`;
    const ws = new WebSocket(url);
    await new Promise((r, j) => (ws.once('open', r), ws.once('error', j)));
    const closed = new Promise((r) => ws.once('close', (code) => r(code)));
    ws.send('this is not json');
    assert.equal(await closed, 1007);
    // Wrongly typed members get an error reply; the socket stays usable.
    const ws2 = new WebSocket(url);
    await new Promise((r, j) => (ws2.once('open', r), ws2.once('error', j)));
    const replies = [];
    ws2.on('message', (d) => replies.push(JSON.parse(d.toString())));
    ws2.send(JSON.stringify(['1', '1', 'realtime:x', 'phx_join', { config: { private: 'yes', broadcast: 7, postgres_changes: 'all' }, access_token: 5 }]));
    ws2.send(JSON.stringify([null, '2', 'phoenix', 'heartbeat', {}]));
    ws2.send(JSON.stringify([null, '3', 'realtime:never-joined', 'broadcast', { event: 'e' }]));
    await waitFor(() => replies.length === 3, { what: 'three replies' });
    assert.equal(replies[0][4].status, 'error');
    assert.equal(replies[1][4].status, 'ok');
    assert.deepEqual(replies[2][4], { status: 'error', response: { reason: 'unmatched topic' } });
    ws2.close();
    const noKey = new WebSocket(srv.url.replace('https', 'wss') + '/realtime/v1/websocket?vsn=2.0.0');
    const refused = await new Promise((r) => noKey.once('unexpected-response', (_req, res) => r(res.statusCode)));
    assert.equal(refused, 401);
    assert.equal((await fetch(srv.url + '/help')).status, 200);
  });

  test('the REST broadcast fallback relays on the account channel of its user and refuses every other topic', async () => {
    const c = track(await clientFor(srv, alice.session));
    const got = [];
    const topic = `account_presence:${alice.session.user.id}`;
    const ch = c.channel(topic, { config: { private: true, broadcast: { self: true } } }).on('broadcast', { event: 'hello' }, (m) => got.push(m.payload));
    await subscribe(ch);
    const post = (token, message) =>
      fetch(`${srv.url}/realtime/v1/api/broadcast`, {
        method: 'POST',
        headers: { apikey: srv.anonKey, 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify({ messages: [{ event: 'hello', payload: { n: 1 }, ...message }] }),
      });
    assert.equal((await post(alice.session.access_token, { topic, private: true })).status, 202);
    await waitFor(() => got.length === 1, { what: 'REST broadcast' });
    const refused = [
      [null, { topic: 'lobby', private: false }],
      [alice.session.access_token, { topic: 'lobby', private: false }],
      [null, { topic: `transfers_rx_${alice.device.id}`, private: false }],
      [alice.session.access_token, { topic: `transfers_rx_${alice.device.id}`, private: false }],
      [null, { topic: 'pair:11111111-1111-4111-8111-111111111111', event: 'pairing', payload: { e: 'ready' }, private: false }],
      [null, { topic, private: true }],
      [bob.session.access_token, { topic, private: true }],
    ];
    for (const [token, message] of refused) assert.equal((await post(token, message)).status, 403, JSON.stringify(message));
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(got.length, 1);
  });

  test('a pairing channel hears only the server: whoever saw the QR code cannot fake the phone', async () => {
    const start = await api(srv, '/api/pairing/channel/start', {
      method: 'POST',
      body: { installation_id: 'd'.repeat(32), poll_secret: 'e'.repeat(64) },
    });
    const topic = `pair:${start.json.channel_id}`;
    const desktop = track(throwawayClient(srv));
    const heard = [];
    const listening = desktop.channel(topic, { config: { broadcast: { self: true } } }).on('broadcast', { event: 'pairing' }, (m) => heard.push(m.payload));
    assert.equal((await subscribe(listening)).status, 'SUBSCRIBED');
    for (const onlooker of [track(throwawayClient(srv)), track(await clientFor(srv, bob.session))]) {
      const spoof = onlooker.channel(topic, { config: { broadcast: { self: true, ack: true } } });
      assert.equal((await subscribe(spoof)).status, 'SUBSCRIBED');
      assert.equal(await spoof.send({ type: 'broadcast', event: 'pairing', payload: { e: 'ready', spoofed: true } }), 'error');
    }
    await srv.control('pairing/claim', { body: { channel_id: start.json.channel_id, email: 'alice@example.com' } });
    await waitFor(() => heard.length === 1, { what: 'the server\'s pairing broadcast' });
    assert.deepEqual(heard, [{ e: 'ready' }]);
  });
});

const KiB = 1024, MiB = 1024 * KiB;

// A raw socket of the realtime protocol that keeps what it reads; `from`
// binds the client's end to another loopback address (another peer).
async function rawSocket(srv, { from } = {}) {
  const ws = new WebSocket(`${srv.url.replace('https', 'wss')}/realtime/v1/websocket?apikey=${srv.anonKey}&vsn=2.0.0`,
    from ? { localAddress: from } : {});
  const socket = { ws, frames: [], bytes: [], closed: null };
  ws.on('message', (data) => {
    socket.bytes.push(data.length);
    socket.frames.push(JSON.parse(String(data)));
  });
  ws.on('close', (code) => (socket.closed = code));
  ws.on('error', () => {});
  const opened = await new Promise((resolve) => {
    ws.once('open', () => resolve(true));
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    });
  });
  if (opened !== true) return { refused: opened };
  socket.reply = (ref) =>
    waitFor(() => socket.frames.find((f) => f[1] === ref && f[3] === 'phx_reply'), { what: `reply ${ref}` });
  socket.send = (ref, topic, event, payload) => ws.send(JSON.stringify(['1', ref, `realtime:${topic}`, event, payload]));
  socket.join = async (ref, topic, config, token) => {
    socket.send(ref, topic, 'phx_join', { config, ...(token ? { access_token: token } : {}) });
    return (await socket.reply(ref))[4];
  };
  return socket;
}

const binding = (i) => ({ event: 'INSERT', schema: 'public', table: 'transfers', filter: `receiver_device_id=eq.${crypto.randomUUID()}${i}` });
const bindings = (n) => Array.from({ length: n }, (_, i) => binding(i));

describe('realtime bounds: what one client may hold and send', () => {
  let srv, alice, bob, owned = [];
  before(async () => ({ srv, alice, bob } = await aliceAndBob()));
  after(async () => {
    for (const s of owned) s.ws?.terminate();
    await srv.stop();
  });
  const open = async (options) => {
    const s = await rawSocket(srv, options);
    owned.push(s);
    return s;
  };

  test('a join over a bound is refused with a reason and no echo; the socket stays', async () => {
    const s = await open();
    const cases = [
      // [what, config, reason]
      ['too many bindings', { postgres_changes: bindings(11) }, /postgres_changes bindings/],
      ['too many bytes', { postgres_changes: bindings(1), padding: 'x'.repeat(20 * KiB) }, /bytes/],
      ['both, a megabyte', { postgres_changes: bindings(8000) }, /bytes|bindings/],
    ];
    let ref = 0;
    for (const [what, config, reason] of cases) {
      const reply = await s.join(String(++ref), `big-${ref}`, config);
      assert.equal(reply.status, 'error', what);
      assert.match(reply.response.reason, reason, what);
      assert.ok(s.bytes.at(-1) < 512, `${what}: a reply of ${s.bytes.at(-1)} bytes`);
      assert.ok(!JSON.stringify(reply).includes('receiver_device_id'), `${what}: the reply echoes the bindings`);
    }
    // Within the bounds: joined, each binding echoed.
    const ok = await s.join('9', 'fits', { postgres_changes: bindings(10) });
    assert.equal(ok.status, 'ok');
    assert.equal(ok.response.postgres_changes.length, 10);
    const { subscriptions } = await srv.control('subscriptions', { method: 'GET' });
    assert.equal(subscriptions.filter((x) => x.topic.startsWith('big-')).length, 0, 'a refused join holds nothing');
    s.ws.send(JSON.stringify([null, 'hb', 'phoenix', 'heartbeat', {}]));
    assert.equal((await s.reply('hb'))[4].status, 'ok');
  });

  test('one socket joins at most 32 topics; leaving one makes room', async () => {
    const s = await open();
    for (let i = 0; i < 32; i++) assert.equal((await s.join(`t${i}`, `topic-${i}`, {})).status, 'ok', `topic ${i}`);
    const over = await s.join('over', 'topic-32', {});
    assert.equal(over.status, 'error');
    assert.match(over.response.reason, /Too many channels/);
    assert.equal((await s.join('again', 'topic-5', {})).status, 'ok', 'a topic already joined can be joined again');
    s.send('leave', 'topic-0', 'phx_leave', {});
    assert.equal((await s.reply('leave'))[4].status, 'ok');
    assert.equal((await s.join('room', 'topic-32', {})).status, 'ok');
  });

  test('a frame over the size limit closes the socket with 1009', async () => {
    const s = await open();
    s.send('1', 'room', 'phx_join', { config: {}, padding: 'x'.repeat(64 * MiB) });
    await waitFor(() => s.closed !== null, { what: 'the close' });
    assert.equal(s.closed, 1009);
    const after = await open();
    assert.equal((await after.join('1', 'room', {})).status, 'ok');
  });

  test('a client that asks without reading the answers is read no further until it catches up', async () => {
    const rssOf = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * KiB;
    const echoed = { postgres_changes: bindings(10).map((b) => ({ ...b, filter: b.filter + 'x'.repeat(1400) })) };
    const askers = [];
    for (let i = 0; i < 4; i++) {
      const s = await open();
      assert.equal((await s.join('j', 'echo', echoed)).status, 'ok');
      s.ws.pause();
      askers.push(s);
    }
    const before = rssOf(srv.pid);
    const count = 1000;  // each answered with its 15 KB echo: 15 MB a socket
    for (let i = 0; i < count; i++) for (const s of askers) s.send(`r${i}`, 'echo', 'phx_join', { config: echoed });
    await new Promise((r) => setTimeout(r, 1000));
    const grown = rssOf(srv.pid) - before;
    for (const s of askers) s.ws.resume();
    for (const s of askers) await waitFor(() => s.frames.some((f) => f[1] === `r${count - 1}`), { timeoutMs: 30_000, what: 'every answer' });
    assert.ok(grown < 16 * MiB, `the server grew by ${(grown / MiB).toFixed(1)} MiB`);
    for (const s of askers) {
      assert.equal(s.closed, null);
      assert.equal(s.frames.filter((f) => f[3] === 'phx_reply' && f[4].status === 'ok').length, count + 1);
    }
  });

  test('a client that keeps on sending what is refused is closed with 1008', async () => {
    const s = await open();
    const big = { postgres_changes: bindings(1000) };
    for (let i = 0; i < 600 && s.ws.readyState === WebSocket.OPEN; i++) s.join(String(i), `probe-${i}`, big).catch(() => {});
    await waitFor(() => s.closed !== null, { timeoutMs: 20_000, what: 'the close' });
    assert.equal(s.closed, 1008);
    const refusals = s.frames.filter((f) => f[3] === 'phx_reply' && f[4].status === 'error').length;
    assert.ok(refusals >= 20 && refusals < 600, `${refusals} refusals before the close`);
    assert.equal(s.frames.filter((f) => f[4]?.status === 'ok').length, 0);
  });

  test('broadcasts are taken only on the account channel, from its own user', async () => {
    const rx = `transfers_rx_${alice.device.id}`;
    const desktop = await open();
    assert.equal((await desktop.join('1', rx, { broadcast: { self: true } }, alice.session.access_token)).status, 'ok');
    const presence = `account_presence:${alice.session.user.id}`;
    assert.equal((await desktop.join('2', presence, { private: true, broadcast: { self: true } }, alice.session.access_token)).status, 'ok');
    const anon = await open(), other = await open();
    assert.equal((await anon.join('1', rx, { broadcast: { ack: true } })).status, 'ok');
    assert.equal((await other.join('1', rx, { broadcast: { ack: true } }, bob.session.access_token)).status, 'ok');
    assert.equal((await other.join('2', 'lobby', { broadcast: { ack: true } }, bob.session.access_token)).status, 'ok');
    const attempts = [
      [anon, rx], [other, rx], [other, 'lobby'], [desktop, rx],
    ];
    let ref = 10;
    for (const [s, topic] of attempts) {
      s.send(String(++ref), topic, 'broadcast', { type: 'broadcast', event: 'transfer', payload: { id: 'forged' } });
      const reply = (await s.reply(String(ref)))[4];
      assert.equal(reply.status, 'error', topic);
      assert.match(reply.response.reason, /Unauthorized/);
    }
    const rest = await fetch(`${srv.url}/realtime/v1/api/broadcast`, {
      method: 'POST',
      headers: { apikey: srv.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages: [{ topic: rx, event: 'transfer', payload: { id: 'forged' }, private: false }] }),
    });
    assert.equal(rest.status, 403);
    // The account channel still carries its user's pulses.
    desktop.send('20', presence, 'broadcast', { type: 'broadcast', event: 'pulse', payload: { n: 1 } });
    await waitFor(() => desktop.frames.some((f) => f[3] === 'broadcast' && f[2] === `realtime:${presence}`), { what: 'the pulse' });
    assert.ok(!desktop.frames.some((f) => f[3] === 'broadcast' && f[4].payload?.id === 'forged'), 'a forged broadcast arrived');
  });

  test('the control record of broadcasts is bounded by bytes and keeps the newest', async () => {
    await srv.control('records', { method: 'DELETE' });
    const s = await open();
    const presence = `account_presence:${alice.session.user.id}`;
    assert.equal((await s.join('1', presence, { private: true, broadcast: { ack: true } }, alice.session.access_token)).status, 'ok');
    const blob = 'x'.repeat(900 * KiB);
    for (let i = 0; i < 40; i++) {
      s.send(`b${i}`, presence, 'broadcast', { type: 'broadcast', event: 'blob', payload: { i, blob } });
      await s.reply(`b${i}`);
    }
    const { broadcasts } = await srv.control('broadcasts', { method: 'GET' });
    const bytes = JSON.stringify(broadcasts).length;
    assert.ok(bytes <= 8 * MiB, `${(bytes / MiB).toFixed(1)} MiB recorded`);
    assert.ok(broadcasts.length >= 2, `${broadcasts.length} recorded`);
    assert.equal(broadcasts.at(-1).payload.i, 39);
  });
});

describe('realtime bounds: sockets per peer and in all', () => {
  test('each peer holds at most 128 sockets and all of them at most 256; a closed one makes room', async () => {
    const srv = await startServer();
    const sockets = [];
    try {
      const fill = async (from, n) => {
        const opened = await Promise.all(Array.from({ length: n }, () => rawSocket(srv, { from })));
        sockets.push(...opened);
        return opened;
      };
      const first = await fill('127.0.0.1', 128);
      assert.ok(first.every((s) => !s.refused));
      const over = await rawSocket(srv, { from: '127.0.0.1' });
      assert.equal(over.refused?.status, 429);
      assert.equal(over.refused.body.error, 'too_many_connections');
      // Another peer still gets in, up to the bound of all.
      const second = await fill('127.0.0.2', 128);
      assert.ok(second.every((s) => !s.refused));
      const third = await rawSocket(srv, { from: '127.0.0.3' });
      assert.equal(third.refused?.status, 429);
      first[0].ws.close();
      await waitFor(async () => {
        const s = await rawSocket(srv, { from: '127.0.0.3' });
        if (s.refused) return false;
        sockets.push(s);
        return true;
      }, { what: 'a place after a close' });
      assert.equal((await sockets.at(-1).join('1', 'room', {})).status, 'ok');
    } finally {
      for (const s of sockets) s.ws?.terminate();
      await srv.stop();
    }
  });
});
