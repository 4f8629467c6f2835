import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { api, throwawayClient } from './helpers/clients.mjs';
import { aliceAndBob, textTransfer } from './helpers/accounts.mjs';

// A client holding a user's session, as the receive window makes one.
async function signedInClient(srv, session) {
  const client = throwawayClient(srv);
  const { error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  if (error) throw error;
  return client;
}

describe('tables: reads, the heartbeat update and PostgREST-shaped errors', () => {
  let srv, alice, bob, transferId, client;
  before(async () => {
    ({ srv, alice, bob } = await aliceAndBob());
    const r = await api(srv, '/api/transfers', {
      method: 'POST',
      token: alice.session.access_token,
      body: textTransfer(alice.phone.device.id, alice.device.id, '{"v":1,"alg":"nacl-box"}'),
    });
    transferId = r.json.transfer.id;
    client = await signedInClient(srv, alice.session);
  });
  after(() => srv.stop());

  test('maybeSingle reads give the row, null for no row, and an error for two rows', async () => {
    const one = await client.from('transfers').select('id, content, receiver_device_id, sender_device_id, encryption_key').eq('id', transferId).maybeSingle();
    assert.equal(one.error, null);
    assert.deepEqual(one.data, {
      id: transferId,
      content: '{"v":1,"alg":"nacl-box"}',
      receiver_device_id: alice.device.id,
      sender_device_id: alice.phone.device.id,
      encryption_key: null,
    });
    const none = await client.from('transfers').select('id').eq('id', crypto.randomUUID()).maybeSingle();
    assert.equal(none.error, null);
    assert.equal(none.data, null);
    const two = await client.from('devices').select('name').eq('user_id', alice.session.user.id).maybeSingle();
    assert.equal(two.error?.code, 'PGRST116');
    const name = await client.from('devices').select('name').eq('id', alice.phone.device.id).maybeSingle();
    assert.deepEqual(name.data, { name: 'Phone' });
  });

  test('rows of another account, and reads without a session, return nothing', async () => {
    const other = await signedInClient(srv, bob.session);
    const r = await other.from('transfers').select('id, content').eq('id', transferId).maybeSingle();
    assert.equal(r.error, null);
    assert.equal(r.data, null);
    const dev = await other.from('devices').select('name').eq('id', alice.device.id).maybeSingle();
    assert.equal(dev.data, null);
    const anon = await throwawayClient(srv).from('transfers').select('id').eq('id', transferId);
    assert.deepEqual(anon.data, []);
  });

  test('the heartbeat update writes last_seen of the caller\'s own device only', async () => {
    const at = new Date().toISOString();
    const mine = await client.from('devices').update({ last_seen: at }).eq('id', alice.device.id).eq('user_id', alice.session.user.id);
    assert.equal(mine.error, null);
    assert.equal(mine.status, 204);
    const other = await client.from('devices').update({ last_seen: at }).eq('id', bob.device.id).eq('user_id', bob.session.user.id);
    assert.equal(other.error, null); // matches no row: not an error
    const { json } = await api(srv, '/api/devices', { token: alice.session.access_token });
    assert.equal(json.devices.find((d) => d.id === alice.device.id).last_seen, at);
    const bobs = (await api(srv, '/api/devices', { token: bob.session.access_token })).json.devices;
    assert.equal(bobs.find((d) => d.id === bob.device.id).last_seen, null);

    const forbidden = await client.from('devices').update({ public_key: 'x' }).eq('id', alice.device.id);
    assert.equal(forbidden.error?.code, '42501');
    const badTime = await client.from('devices').update({ last_seen: 'yesterday' }).eq('id', alice.device.id);
    assert.equal(badTime.error?.code, '22007');
  });

  test('strict filters: unsupported operators, unknown columns and tables are refused', async () => {
    const cases = [
      [client.from('transfers').select('id').gt('file_size', 3), 400, 'PGRST100'],
      [client.from('transfers').select('nope'), 400, '42703'],
      [client.from('transfers').select('id').eq('nope', 1), 400, '42703'],
      [client.from('transfers').select('id').eq('id', 'not-a-uuid'), 400, '22P02'],
      [client.from('secrets').select('*'), 404, 'PGRST205'],
      [client.from('transfers').insert({ id: 'x' }), 403, '42501'],
    ];
    for (const [query, status, code] of cases) {
      const r = await query;
      assert.equal(r.status, status, code);
      assert.equal(r.error?.code, code);
      assert.equal(typeof r.error?.message, 'string');
    }
  });

  test('expired and forged tokens get 401 with the PostgREST codes', async () => {
    const call = (token) =>
      api(srv, `/rest/v1/transfers?select=id&id=eq.${transferId}`, { token, headers: { apikey: srv.anonKey } });
    const forged = alice.session.access_token.replace(/.$/, (c) => (c === 'A' ? 'B' : 'A'));
    assert.equal((await call(forged)).json.code, 'PGRST301');
    await srv.control('clock', { body: { advance_ms: 3601_000 } });
    try {
      const r = await call(alice.session.access_token);
      assert.equal(r.status, 401);
      assert.equal(r.json.code, 'PGRST303');
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
    const noKey = await fetch(`${srv.url}/rest/v1/transfers?select=id`);
    assert.equal(noKey.status, 401);
    const wrongKey = createClient(srv.url, 'sb_publishable_wrongwrongwrongwrongwrongwrong0', {
      auth: { persistSession: false, autoRefreshToken: false },
    });
    const w = await wrongKey.from('transfers').select('id');
    assert.equal(w.status, 401);
    assert.equal(w.error?.message, 'Invalid API key');
  });
});
