import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { waitFor } from './helpers/server.mjs';
import { api, throwawayClient } from './helpers/clients.mjs';
import { aliceAndBob } from './helpers/accounts.mjs';

const secret = () => randomBytes(32).toString('hex');
const status = (srv, id, pollSecret) =>
  api(srv, `/api/pairing/channel/status?channel_id=${encodeURIComponent(id)}`, { headers: pollSecret ? { 'X-Pair-Secret': pollSecret } : {} });

describe('pairing channels', () => {
  let srv, alice, bob;
  before(async () => ({ srv, alice, bob } = await aliceAndBob()));
  after(() => srv.stop());

  test('desktop sign-in: start, poll, the phone claims, the code signs the desktop in', async () => {
    const pollSecret = secret();
    const start = await api(srv, '/api/pairing/channel/start', { method: 'POST', body: { installation_id: 'a'.repeat(32), poll_secret: pollSecret } });
    assert.equal(start.status, 200);
    const id = start.json.channel_id;
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    // The quick path: the pairing broadcast on the public channel.
    const listener = throwawayClient(srv);
    const got = [];
    const ch = listener.channel(`pair:${id}`, { config: { broadcast: { self: true } } }).on('broadcast', { event: 'pairing' }, (m) => got.push(m.payload));
    await new Promise((r) => ch.subscribe((s) => s === 'SUBSCRIBED' && r()));

    assert.equal((await status(srv, id, pollSecret)).json.status, 'waiting');
    assert.equal((await status(srv, id, secret())).status, 403);
    assert.equal((await status(srv, id)).status, 403);

    await srv.control('pairing/claim', { body: { channel_id: id, email: 'alice@example.com' } });
    await waitFor(() => got.length === 1, { what: 'pairing broadcast' });
    assert.deepEqual(got[0], { e: 'ready' });

    const ready = await status(srv, id, pollSecret);
    assert.equal(ready.json.status, 'ready');
    assert.equal(typeof ready.json.code, 'string');
    const ex = await api(srv, '/api/auth/desktop/exchange', { method: 'POST', body: { code: ready.json.code } });
    assert.equal(ex.status, 200);
    const v = await throwawayClient(srv).auth.verifyOtp({ email: ex.json.auth.email, token: ex.json.auth.email_otp, type: 'magiclink' });
    assert.equal(v.data.session.user.id, alice.session.user.id);
    await listener.removeAllChannels();
  });

  test('add device: the phone must belong to the desktop\'s account', async () => {
    const pollSecret = secret();
    const start = await api(srv, '/api/pairing/channel/start', {
      method: 'POST',
      token: alice.session.access_token,
      body: { installation_id: alice.installation, poll_secret: pollSecret, device_name: 'Desk', device_type: 'desktop' },
    });
    assert.equal(start.status, 200);
    const id = start.json.channel_id;
    const claimByOther = await api(srv, '/api/pairing/channel/claim', { method: 'POST', token: bob.session.access_token, body: { channel_id: id } });
    assert.equal(claimByOther.status, 403);
    const claim = await api(srv, '/api/pairing/channel/claim', { method: 'POST', token: alice.session.access_token, body: { channel_id: id } });
    assert.equal(claim.status, 200);
    const paired = await status(srv, id, pollSecret);
    assert.equal(paired.json.status, 'paired');
    assert.equal(paired.json.code, undefined);
    const twice = await api(srv, '/api/pairing/channel/claim', { method: 'POST', token: alice.session.access_token, body: { channel_id: id } });
    assert.equal(twice.status, 409);
  });

  test('unknown channels are 404, expired ones 410; a refused start names its problem', async () => {
    assert.equal((await status(srv, crypto.randomUUID(), secret())).status, 404);
    const pollSecret = secret();
    const start = await api(srv, '/api/pairing/channel/start', { method: 'POST', body: { installation_id: 'b'.repeat(32), poll_secret: pollSecret } });
    await srv.control('clock', { body: { advance_ms: 301_000 } });
    try {
      const late = await status(srv, start.json.channel_id, pollSecret);
      assert.equal(late.status, 410);
      assert.equal(late.json.error, 'channel_expired');
      const claim = await srv.control('pairing/claim', { body: { channel_id: start.json.channel_id, email: 'alice@example.com' } }).catch((e) => e);
      assert.match(String(claim), /410/);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
    const bad = await api(srv, '/api/pairing/channel/start', { method: 'POST', body: { installation_id: 'short', poll_secret: pollSecret } });
    assert.equal(bad.status, 400);
    assert.equal(typeof bad.json.error, 'string');
    const expiredToken = await api(srv, '/api/pairing/channel/start', {
      method: 'POST',
      token: 'not-a-token',
      body: { installation_id: 'c'.repeat(32), poll_secret: pollSecret, device_name: 'D', device_type: 'desktop' },
    });
    assert.equal(expiredToken.status, 401);
  });
});
