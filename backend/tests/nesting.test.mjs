import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { waitFor } from './helpers/server.mjs';
import { api } from './helpers/clients.mjs';
import { aliceAndBob } from './helpers/accounts.mjs';

// Far deeper than the server reads: copying or printing such a value would
// recurse once per level.
const depth = 70_000;
const deepArray = '['.repeat(depth) + ']'.repeat(depth);

// A raw realtime socket that keeps every frame it gets.
async function openSocket(srv) {
  const ws = new WebSocket(`${srv.url.replace('https', 'wss')}/realtime/v1/websocket?apikey=${srv.anonKey}&vsn=2.0.0`);
  const frames = [];
  ws.on('message', (data) => frames.push(JSON.parse(String(data))));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const reply = (ref) => waitFor(() => frames.find((f) => f[1] === ref && f[3] === 'phx_reply'), { what: `reply ${ref}` });
  return { ws, frames, reply };
}

describe('JSON nested deeper than the server reads', () => {
  let srv, alice;
  before(async () => ({ srv, alice } = await aliceAndBob()));
  after(() => srv.stop());

  test('every route that reads a JSON body answers 400 and the server keeps running', async () => {
    const token = alice.session.access_token;
    const body = `{"email":"x@example.com","messages":[],"x":${deepArray}}`;
    const cases = [
      ['web service', '/api/transfers', 'POST', { token }, (j) => j.error === 'invalid_body'],
      ['device registration', '/api/devices/register-desktop', 'POST', { token }, (j) => j.error === 'invalid_body'],
      ['auth', '/auth/v1/otp', 'POST', { headers: { apikey: srv.anonKey } }, (j) => j.code === 'bad_json'],
      ['tables', `/rest/v1/devices?id=eq.${alice.device.id}`, 'PATCH', { token, headers: { apikey: srv.anonKey } }, (j) => j.code === 'PGRST102'],
      ['realtime fallback', '/realtime/v1/api/broadcast', 'POST', { headers: { apikey: srv.anonKey } }, (j) => j.error === 'invalid_body'],
      ['control', '/__control/users', 'POST', {}, (j) => j.error === 'bad_control_request'],
    ];
    for (const [name, path, method, opts, shape] of cases) {
      const r = await api(srv, path, { method, body, ...opts, headers: { 'Content-Type': 'application/json', ...opts.headers } });
      assert.equal(r.status, 400, `${name}: ${r.text.slice(0, 200)}`);
      assert.ok(shape(r.json), `${name}: ${r.text.slice(0, 200)}`);
    }
    assert.equal((await api(srv, '/api/user/profile', { token })).status, 200);
  });

  test('a realtime join or broadcast with a deep payload gets a channel error; the socket stays usable', async () => {
    const sender = await openSocket(srv);
    const listener = await openSocket(srv);
    // The channel on which clients broadcast: the account's own.
    const room = `realtime:account_presence:${alice.session.user.id}`;
    const config = { private: true, broadcast: { self: true } };
    try {
      sender.ws.send(`["1","1","${room}","phx_join",{"config":{"broadcast":{"self":true}},"x":${deepArray}}]`);
      const refused = await sender.reply('1');
      assert.equal(refused[4].status, 'error');
      assert.equal(refused[2], room);

      for (const s of [sender, listener]) s.ws.send(JSON.stringify(['2', '2', room, 'phx_join', { config, access_token: alice.session.access_token }]));
      assert.equal((await sender.reply('2'))[4].status, 'ok');
      assert.equal((await listener.reply('2'))[4].status, 'ok');
      sender.ws.send(`["2","3","${room}","broadcast",{"type":"broadcast","event":"pulse","payload":${deepArray}}]`);
      assert.equal((await sender.reply('3'))[4].status, 'error');

      sender.ws.send(JSON.stringify(['2', '4', room, 'broadcast', { type: 'broadcast', event: 'pulse', payload: { n: 1 } }]));
      await waitFor(() => listener.frames.some((f) => f[3] === 'broadcast'), { what: 'the shallow broadcast' });
      const relayed = listener.frames.filter((f) => f[3] === 'broadcast');
      assert.deepEqual(relayed.map((f) => f[4].payload), [{ n: 1 }], 'only the shallow broadcast is relayed');
      sender.ws.send(JSON.stringify([null, '5', 'phoenix', 'heartbeat', {}]));
      assert.equal((await sender.reply('5'))[4].status, 'ok');
      assert.equal(sender.ws.readyState, WebSocket.OPEN);
    } finally {
      sender.ws.close();
      listener.ws.close();
    }
    assert.equal((await api(srv, '/api/user/profile', { token: alice.session.access_token })).status, 200);
  });
});
