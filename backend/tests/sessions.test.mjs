import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { waitFor } from './helpers/server.mjs';
import { api, sharedClient } from './helpers/clients.mjs';
import { aliceAndBob, textTransfer } from './helpers/accounts.mjs';

// A client that speaks with one access token, as the desktop's clients do
// between refreshes.
async function clientWithToken(srv, token) {
  const client = createClient(srv.url, srv.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.realtime.setAuth(token);
  return client;
}

function subscribe(channel) {
  return new Promise((resolve) => {
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') resolve({ status, err });
    });
  });
}

async function signOut(srv, token) {
  const res = await fetch(`${srv.url}/auth/v1/logout`, { method: 'POST', headers: { apikey: srv.anonKey, Authorization: `Bearer ${token}` } });
  assert.equal(res.status, 204);
}

describe('sessions: a signed-out session\'s token is refused on every surface', () => {
  let srv, alice, clients = [];
  before(async () => ({ srv, alice } = await aliceAndBob()));
  after(async () => {
    for (const c of clients) await c.removeAllChannels();
    await srv.stop();
  });
  const track = (c) => (clients.push(c), c);

  test('tables, realtime joins, the web service and auth all refuse it; a live session of the account is unaffected', async () => {
    const { session: ended } = await srv.control('users', { body: { email: 'alice@example.com' } });
    const client = track(await clientWithToken(srv, ended.access_token));
    assert.equal((await client.from('devices').select('id')).error, null);
    await signOut(srv, ended.access_token);

    const rows = await client.from('devices').select('id');
    assert.equal(rows.status, 401);
    const join = await subscribe(track(await clientWithToken(srv, ended.access_token)).channel(`account_presence:${alice.session.user.id}`, { config: { private: true } }));
    assert.equal(join.status, 'CHANNEL_ERROR');
    const publicJoin = await subscribe(track(await clientWithToken(srv, ended.access_token)).channel('lobby'));
    assert.equal(publicJoin.status, 'CHANNEL_ERROR');
    assert.equal((await api(srv, '/api/devices', { token: ended.access_token })).status, 401);
    // The library reads the service's session_not_found as a missing session.
    assert.equal((await sharedClient(srv).auth.getUser(ended.access_token)).error?.name, 'AuthSessionMissingError');

    const live = await clientWithToken(srv, alice.session.access_token);
    assert.equal((await live.from('devices').select('id')).error, null);
  });

  test('a channel joined before the sign-out hears no more rows and closes', async () => {
    const { session: ended } = await srv.control('users', { body: { email: 'alice@example.com' } });
    const client = track(await clientWithToken(srv, ended.access_token));
    const got = [];
    const ch = client
      .channel(`transfers_rx_${alice.device.id}`)
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `receiver_device_id=eq.${alice.device.id}` }, (p) => got.push(p));
    assert.equal((await subscribe(ch)).status, 'SUBSCRIBED');
    const send = () => api(srv, '/api/transfers', { method: 'POST', token: alice.session.access_token, body: textTransfer(alice.phone.device.id, alice.device.id) });
    assert.equal((await send()).status, 201);
    await waitFor(() => got.length === 1, { what: 'the insert before the sign-out' });

    await signOut(srv, ended.access_token);
    assert.equal((await send()).status, 201);
    await waitFor(() => ch.state === 'closed' || ch.state === 'errored', { what: 'the channel to close' });
    assert.equal(got.length, 1);
  });
});
