import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { waitFor } from './helpers/server.mjs';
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

  test('the REST broadcast fallback relays to joined channels and guards private and pairing topics', async () => {
    const c = track(await clientFor(srv, alice.session));
    const got = [];
    const ch = c.channel('lobby', { config: { broadcast: { self: true } } }).on('broadcast', { event: 'hello' }, (m) => got.push(m.payload));
    await subscribe(ch);
    const anon = throwawayClient(srv);
    const res = await fetch(`${srv.url}/realtime/v1/api/broadcast`, {
      method: 'POST',
      headers: { apikey: srv.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages: [{ topic: 'lobby', event: 'hello', payload: { n: 1 }, private: false }] }),
    });
    assert.equal(res.status, 202);
    await waitFor(() => got.length === 1, { what: 'REST broadcast' });
    const pairing = await fetch(`${srv.url}/realtime/v1/api/broadcast`, {
      method: 'POST',
      headers: { apikey: srv.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages: [{ topic: 'pair:11111111-1111-4111-8111-111111111111', event: 'pairing', payload: { e: 'ready' }, private: false }] }),
    });
    assert.equal(pairing.status, 403);
    const priv = await fetch(`${srv.url}/realtime/v1/api/broadcast`, {
      method: 'POST',
      headers: { apikey: srv.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages: [{ topic: `account_presence:${alice.session.user.id}`, event: 'device_revoked', payload: {}, private: true }] }),
    });
    assert.equal(priv.status, 403);
    void anon;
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
