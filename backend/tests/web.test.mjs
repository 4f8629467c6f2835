import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, throwawayClient } from './helpers/clients.mjs';
import { aliceAndBob, textTransfer } from './helpers/accounts.mjs';

describe('web service API', () => {
  let srv, alice, bob;
  before(async () => ({ srv, alice, bob } = await aliceAndBob()));
  after(() => srv.stop());

  test('authenticated calls refuse a missing, forged or expired token with 401', async () => {
    const t = alice.session.access_token;
    const forged = t.slice(0, -4) + (t.endsWith('AAAA') ? 'BBBB' : 'AAAA');
    for (const token of [undefined, 'garbage', forged, srv.anonKey]) {
      const r = await api(srv, '/api/devices', { token });
      assert.equal(r.status, 401, `token ${token}`);
      assert.equal(r.json.error, 'unauthorized');
    }
    await srv.control('clock', { body: { advance_ms: 3601_000 } });
    try {
      assert.equal((await api(srv, '/api/user/profile', { token: t })).status, 401);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('profile and device list belong to the caller', async () => {
    const profile = await api(srv, '/api/user/profile', { token: alice.session.access_token });
    assert.equal(profile.json.profile.email, 'alice@example.com');
    const { json } = await api(srv, '/api/devices', { token: alice.session.access_token });
    assert.deepEqual(json.devices.map((d) => d.name), ['Desk', 'Phone']);
    const desk = json.devices[0];
    assert.equal(desk.type, 'desktop');
    assert.equal(desk.is_active, true);
    assert.equal(desk.public_key, Buffer.from(alice.keys.publicKey).toString('base64'));
    assert.ok(!json.devices.some((d) => d.id === bob.device.id));
  });

  test('registration upserts per installation and takes the new public key', async () => {
    const body = {
      installation_id: alice.installation,
      name: 'Desk renamed',
      platform: 'linux · 6.1',
      device_fingerprint: 'x'.repeat(32),
      transfer_public_key: Buffer.alloc(32, 7).toString('base64'),
    };
    const again = await api(srv, '/api/devices/register-desktop', { method: 'POST', token: alice.session.access_token, body });
    assert.equal(again.status, 200);
    assert.equal(again.json.device.id, alice.device.id);
    const { json } = await api(srv, '/api/devices', { token: alice.session.access_token });
    const desk = json.devices.find((d) => d.id === alice.device.id);
    assert.equal(desk.name, 'Desk renamed');
    assert.equal(desk.public_key, body.transfer_public_key);
    const bad = await api(srv, '/api/devices/register-desktop', {
      method: 'POST',
      token: alice.session.access_token,
      body: { ...body, transfer_public_key: 'c2hvcnQ=' },
    });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error, 'invalid_body');
  });

  test('a desktop code is exchanged once for a magic-link token the auth service accepts', async () => {
    const { code } = await srv.control('desktop-code', { body: { email: 'alice@example.com' } });
    const ex = await api(srv, '/api/auth/desktop/exchange', { method: 'POST', body: { code } });
    assert.equal(ex.status, 200);
    assert.equal(ex.json.user.id, alice.session.user.id);
    assert.equal(ex.json.auth.email, 'alice@example.com');
    const verified = await throwawayClient(srv).auth.verifyOtp({ email: ex.json.auth.email, token: ex.json.auth.email_otp, type: 'magiclink' });
    assert.equal(verified.error, null);
    assert.equal(verified.data.session.user.id, alice.session.user.id);
    const again = await api(srv, '/api/auth/desktop/exchange', { method: 'POST', body: { code } });
    assert.equal(again.status, 400);
    assert.equal(again.json.error, 'invalid_code');
    assert.equal(typeof again.json.message, 'string');

    const { code: late } = await srv.control('desktop-code', { body: { email: 'alice@example.com' } });
    await srv.control('clock', { body: { advance_ms: 601_000 } });
    try {
      assert.equal((await api(srv, '/api/auth/desktop/exchange', { method: 'POST', body: { code: late } })).status, 400);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('transfers are created for the account\'s own active devices and listed page by page', async () => {
    const token = alice.session.access_token;
    for (let i = 0; i < 5; i++) {
      const r = await api(srv, '/api/transfers', { method: 'POST', token, body: textTransfer(alice.phone.device.id, alice.device.id) });
      assert.equal(r.status, 201, r.text);
    }
    const file = {
      receiver_device_id: alice.phone.device.id,
      sender_device_id: alice.device.id,
      transfer_type: 'file',
      encrypted_payload: '{"v":1}',
      file_name: 'report.pdf',
      send_batch_id: crypto.randomUUID(),
      storage_path: `${alice.session.user.id}/${crypto.randomUUID()}.enc`,
      file_size: 1016,
    };
    assert.equal((await api(srv, '/api/transfers', { method: 'POST', token, body: file })).status, 201);
    const all = (await api(srv, '/api/transfers?limit=80&offset=0', { token })).json.transfers;
    assert.equal(all.length, 6);
    assert.equal(all[0].file_name, 'report.pdf');
    assert.equal(all[0].file_type, 'file');
    assert.deepEqual(all[0].sender, { name: 'Desk renamed' });
    assert.deepEqual(all[0].receiver, { name: 'Phone' });
    const pages = [];
    for (let offset = 0; offset < 6; offset += 2) pages.push(...(await api(srv, `/api/transfers?limit=2&offset=${offset}`, { token })).json.transfers);
    assert.deepEqual(pages.map((t) => t.id), all.map((t) => t.id));
    assert.equal((await api(srv, '/api/transfers?limit=0&offset=0', { token })).json.transfers.length, 0);
    assert.equal((await api(srv, '/api/transfers', { token: bob.session.access_token })).json.transfers.length, 0);
    assert.equal((await api(srv, '/api/transfers?limit=-1', { token })).status, 400);
  });

  test('transfer creation refuses bad bodies and other accounts\' devices without writing anything', async () => {
    const token = alice.session.access_token;
    const ok = textTransfer(alice.phone.device.id, alice.device.id);
    const cases = [
      ['malformed JSON', { body: '{"receiver_device_id":' }, 400, 'invalid_body'],
      ['wrong content type', { body: JSON.stringify(ok), headers: { 'Content-Type': 'text/plain' } }, 415, 'unsupported_media_type'],
      ['unknown kind', { body: { ...ok, transfer_type: 'video' } }, 400, 'invalid_body'],
      ['negative size', { body: { ...ok, file_size: -1 } }, 400, 'invalid_body'],
      ['sender of another account', { body: { ...ok, sender_device_id: bob.device.id } }, 403, 'invalid_sender_device'],
      ['receiver of another account', { body: { ...ok, receiver_device_id: bob.device.id } }, 403, 'invalid_receiver_device'],
      ['object outside the caller\'s folder', {
        body: { ...ok, transfer_type: 'file', file_name: 'x', storage_path: `${bob.session.user.id}/a.enc` },
      }, 403, 'invalid_storage_path'],
      ['object path climbing out', {
        body: { ...ok, transfer_type: 'image', file_name: 'x', storage_path: `${alice.session.user.id}/../b.enc` },
      }, 403, 'invalid_storage_path'],
    ];
    const before = (await api(srv, '/api/transfers', { token })).json.transfers.length;
    for (const [name, req, status, error] of cases) {
      const r = await api(srv, '/api/transfers', { method: 'POST', token, ...req });
      assert.equal(r.status, status, name);
      assert.equal(r.json.error, error, name);
    }
    assert.equal((await api(srv, '/api/transfers', { token })).json.transfers.length, before);
  });

  test('an oversized body is refused with 413 and the server keeps answering', async () => {
    const big = JSON.stringify({ ...textTransfer('a', 'b'), encrypted_payload: 'x'.repeat(2 * 1024 * 1024) });
    const r = await fetch(srv.url + '/api/transfers', {
      method: 'POST',
      headers: { Authorization: `Bearer ${alice.session.access_token}`, 'Content-Type': 'application/json' },
      body: big,
    }).catch((e) => e);
    if (r instanceof Error) assert.match(String(r.cause ?? r), /(EPIPE|ECONNRESET|other side closed)/);
    else assert.equal(r.status, 413);
    assert.equal((await api(srv, '/api/user/profile', { token: alice.session.access_token })).status, 200);
  });
});
