import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, waitFor } from './helpers/server.mjs';
import { api, sharedClient } from './helpers/clients.mjs';
import { desktopAccount } from './helpers/accounts.mjs';

describe('control API: faults, spoofed broadcasts, records', () => {
  let srv, alice;
  before(async () => {
    srv = await startServer();
    alice = await desktopAccount(srv, 'alice@example.com');
  });
  after(() => srv.stop());

  test('a status fault answers the next N requests on a path, in the surface\'s shape', async () => {
    await srv.control('faults', { body: { path: '/api/devices', status: 500, count: 2 } });
    const token = alice.session.access_token;
    assert.equal((await api(srv, '/api/devices', { token })).status, 500);
    const second = await api(srv, '/api/devices', { token });
    assert.equal(second.status, 500);
    assert.equal(typeof second.json.error, 'string');
    assert.equal((await api(srv, '/api/devices', { token })).status, 200);
    assert.deepEqual((await srv.control('faults', { method: 'GET' })).faults, []);
  });

  test('a dropped socket looks like a network failure; a delay holds the answer back', async () => {
    await srv.control('faults', { body: { path: '/api/user/profile', drop: true } });
    const dropped = await fetch(`${srv.url}/api/user/profile`, { headers: { Authorization: `Bearer ${alice.session.access_token}` } }).catch((e) => e);
    assert.ok(dropped instanceof Error);
    assert.match(dropped.message, /fetch failed/);
    await srv.control('faults', { body: { path: '/api/user/profile', delay_ms: 300 } });
    const t = Date.now();
    const delayed = await api(srv, '/api/user/profile', { token: alice.session.access_token });
    assert.equal(delayed.status, 200);
    assert.ok(Date.now() - t >= 290);
  });

  test('a spoofed broadcast reaches the joined channel and is recorded', async () => {
    const client = sharedClient(srv);
    await client.auth.setSession({ access_token: alice.session.access_token, refresh_token: alice.session.refresh_token });
    const got = [];
    const ch = client
      .channel(`account_presence:${alice.session.user.id}`, { config: { private: true, broadcast: { self: true } } })
      .on('broadcast', { event: 'pulse' }, (m) => got.push(m.payload));
    await new Promise((r) => ch.subscribe((s) => s === 'SUBSCRIBED' && r()));
    await srv.control('broadcast', {
      body: { topic: `account_presence:${alice.session.user.id}`, private: true, event: 'pulse', payload: { device_id: 'spoof', at: 'x' } },
    });
    await waitFor(() => got.length === 1, { what: 'spoofed pulse' });
    assert.deepEqual(got[0], { device_id: 'spoof', at: 'x' });
    const { broadcasts } = await srv.control('broadcasts', { method: 'GET' });
    assert.equal(broadcasts.at(-1).from.role, 'control');
    await client.removeAllChannels();
    await client.auth.stopAutoRefresh();
  });

  test('reset wipes the accounts and the records', async () => {
    await srv.control('reset');
    assert.equal((await api(srv, '/api/devices', { token: alice.session.access_token })).status, 401);
    const { requests } = await srv.control('requests', { method: 'GET' });
    assert.ok(!requests.some((r) => r.path === '/api/user/profile'), 'records from before the reset are gone');
  });
});
