import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { api, throwawayClient } from './helpers/clients.mjs';
import { aliceAndBob, desktopAccount, textTransfer } from './helpers/accounts.mjs';
import { startServer } from './helpers/server.mjs';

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
      [client.from('transfers').select('id').filter('file_size', 'above', 3), 400, 'PGRST100'],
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

// The same instant in the other ISO forms a client may send: an explicit
// offset of zero, another time zone, and microseconds.
function offsetForm(iso, minutes) {
  const t = new Date(Date.parse(iso) + minutes * 60_000).toISOString().slice(0, 23);
  const sign = minutes < 0 ? '-' : '+';
  const m = Math.abs(minutes);
  return `${t}${sign}${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}
const micros = (iso, extra) => `${iso.slice(0, 23)}${extra}Z`;

describe('tables: order, comparisons and the inbox catch-up', () => {
  let srv, carol, client, rows;
  const ids = (r) => {
    assert.equal(r.error, null);
    return r.data.map((x) => x.id);
  };
  before(async () => {
    srv = await startServer();
    carol = await desktopAccount(srv, 'carol@example.com');
    client = await signedInClient(srv, carol.session);
    const desk = carol.device.id, phone = carol.phone.device.id;
    const file = (name, size) => ({
      ...textTransfer(phone, desk),
      transfer_type: 'file',
      file_name: name,
      file_size: size,
      storage_path: `${carol.session.user.id}/${crypto.randomUUID()}.enc`,
    });
    // r0..r4, a second apart: r2 goes to the phone, the rest to the desktop.
    const bodies = [
      { ...textTransfer(phone, desk), file_size: 5 },
      file('b.txt', 300),
      { ...textTransfer(desk, phone), file_size: 7 },
      file('a.txt', 20),
      { ...textTransfer(phone, desk), file_size: 1 },
    ];
    rows = [];
    for (const body of bodies) {
      const r = await api(srv, '/api/transfers', { method: 'POST', token: carol.session.access_token, body });
      assert.equal(r.status, 201, r.text);
      rows.push({ id: r.json.transfer.id, created_at: r.json.transfer.created_at });
      await srv.control('clock', { body: { advance_ms: 1000 } });
    }
  });
  after(async () => {
    await srv.control('clock', { body: { offset_ms: 0 } });
    await srv.stop();
  });

  test('the inbox catch-up: rows for this desktop after the mark, newest first, at most the limit', async () => {
    const desk = carol.device.id;
    const catchUp = (mark) =>
      client.from('transfers').select('id, created_at').eq('receiver_device_id', desk).gt('created_at', mark)
        .order('created_at', { ascending: false }).limit(20);
    const mark = rows[1].created_at;
    for (const form of [mark, offsetForm(mark, 0), offsetForm(mark, 120), offsetForm(mark, -330)]) {
      const r = await catchUp(form);
      assert.deepEqual(ids(r), [rows[4].id, rows[3].id], form);
      assert.deepEqual(r.data[0], { id: rows[4].id, created_at: rows[4].created_at });
    }
    // More rows than the limit: the newest 20, in order of arrival backwards.
    const more = [];
    for (let i = 0; i < 22; i++) {
      const r = await api(srv, '/api/transfers', {
        method: 'POST', token: carol.session.access_token, body: textTransfer(carol.phone.device.id, desk),
      });
      more.push({ id: r.json.transfer.id, created_at: r.json.transfer.created_at });
    }
    const r = await catchUp(mark);
    assert.deepEqual(ids(r), more.reverse().slice(0, 20).map((x) => x.id));
  });

  test('comparison operators on timestamps, numbers and text', async () => {
    const t2 = rows[2].created_at;
    const [r0, r1, r2, r3, r4] = rows.map((x) => x.id);
    const cases = [
      ['created_at', 'gt', t2, [r3, r4]],
      ['created_at', 'gte', t2, [r2, r3, r4]],
      ['created_at', 'lt', t2, [r0, r1]],
      ['created_at', 'lte', offsetForm(t2, 0), [r0, r1, r2]],
      ['created_at', 'neq', t2, [r0, r1, r3, r4]],
      ['created_at', 'eq', offsetForm(t2, 330), [r2]],
      ['created_at', 'lte', micros(t2, '000'), [r0, r1, r2]],
      // Half a millisecond after r2: r2 lies before it, never at it.
      ['created_at', 'gte', micros(t2, '500'), [r3, r4]],
      ['created_at', 'gt', micros(t2, '500'), [r3, r4]],
      ['created_at', 'lt', micros(t2, '500'), [r0, r1, r2]],
      ['created_at', 'lte', micros(t2, '500'), [r0, r1, r2]],
      ['created_at', 'eq', micros(t2, '500'), []],
      ['created_at', 'neq', micros(t2, '500'), [r0, r1, r2, r3, r4]],
      ['file_size', 'gt', 6, [r1, r2, r3]],
      ['file_size', 'lte', 5, [r0, r4]],
      ['transfer_type', 'neq', 'text', [r1, r3]],
      ['file_name', 'lt', 'b', [r3]],
      ['file_name', 'neq', 'a.txt', [r1]],
    ];
    for (const [column, op, value, want] of cases) {
      const r = await client.from('transfers').select('id').filter(column, op, value).lte('created_at', rows[4].created_at);
      assert.deepEqual(ids(r), want, `${column} ${op} ${value}`);
    }
  });

  test('order by one or more columns, with nulls first or last', async () => {
    const [r0, r1, r2, r3, r4] = rows.map((x) => x.id);
    const five = () => client.from('transfers').select('id, file_name, file_size').lte('created_at', rows[4].created_at);
    const byId = [
      [five().order('created_at', { ascending: false }), [r4, r3, r2, r1, r0]],
      [five().order('created_at'), [r0, r1, r2, r3, r4]],
      [five().order('file_size'), [r4, r0, r2, r3, r1]],
      [five().order('transfer_type').order('file_size', { ascending: false }), [r1, r3, r2, r0, r4]],
      [five().order('created_at', { ascending: false }).range(1, 2), [r3, r2]],
    ];
    for (const [query, want] of byId) assert.deepEqual(ids(await query), want);
    const names = async (query) => {
      const r = await query;
      assert.equal(r.error, null);
      return r.data.map((x) => x.file_name);
    };
    const byName = [
      [{}, ['a.txt', 'b.txt', null, null, null]],
      [{ nullsFirst: true }, [null, null, null, 'a.txt', 'b.txt']],
      [{ ascending: false }, [null, null, null, 'b.txt', 'a.txt']],
      [{ ascending: false, nullsFirst: false }, ['b.txt', 'a.txt', null, null, null]],
    ];
    for (const [options, want] of byName) assert.deepEqual(await names(five().order('file_name', options)), want, JSON.stringify(options));
  });

  test('what the tables do not carry out is refused with a code and a message that names it', async () => {
    const rest = (query, headers = {}) =>
      api(srv, `/rest/v1/transfers?${query}`, { token: carol.session.access_token, headers: { apikey: srv.anonKey, ...headers } });
    const from = () => client.from('transfers');
    const cases = [
      // [request, status, code, what the message names]
      [rest('select=id&order=created_at.sideways'), 400, 'PGRST100', /order/],
      [rest('select=id&order='), 400, 'PGRST100', /order/],
      [rest('select=id&order=created_at.desc,'), 400, 'PGRST100', /order/],
      [rest('select=id&order=nope.desc'), 400, '42703', /nope/],
      [rest('select=id&order=content->v.desc'), 400, 'PGRST127', /content->v/],
      [from().select('id').order('name', { referencedTable: 'devices' }), 400, 'PGRST108', /devices/],
      [from().select('id').limit(1, { referencedTable: 'devices' }), 400, 'PGRST108', /devices/],
      [from().select('id').or('file_size.gt.3,file_size.lt.1'), 400, 'PGRST127', /\bor\b/],
      [rest('select=id&and=(file_size.gt.3,file_size.lt.9)'), 400, 'PGRST127', /\band\b/],
      [rest('select=id&not.or=(file_size.gt.3)'), 400, 'PGRST127', /not\.or/],
      [from().select('id').not('file_size', 'eq', 3), 400, 'PGRST127', /not\.eq\.3/],
      [from().select('id').in('file_size', [1, 2]), 400, 'PGRST127', /\bin\b/],
      [from().select('id').like('file_name', '%a%'), 400, 'PGRST127', /\blike\b/],
      [from().select('id').ilike('file_name', '%a%'), 400, 'PGRST127', /\bilike\b/],
      [from().select('id').is('file_name', null), 400, 'PGRST127', /\bis\b/],
      [from().select('id').textSearch('content', 'x'), 400, 'PGRST127', /\bfts\b/],
      [from().select('id').likeAnyOf('file_name', ['a%', 'b%']), 400, 'PGRST127', /like\(any\)/],
      [from().select('id').filter('file_size', 'above', 3), 400, 'PGRST100', /above/],
      [from().select('id, sender:devices(name)'), 400, 'PGRST127', /sender:devices\(name\)/],
      [from().select('id::text'), 400, 'PGRST127', /id::text/],
      [from().select('content->v'), 400, 'PGRST127', /content->v/],
      [from().select('count()'), 400, 'PGRST123', /aggregate/],
      [rest('select=id&columns=id'), 400, 'PGRST127', /columns/],
      [rest('select=id&on_conflict=id'), 400, 'PGRST127', /on_conflict/],
      [from().select('id', { count: 'exact' }), 400, 'PGRST122', /count=exact/],
      [from().select('id', { count: 'planned' }), 400, 'PGRST122', /count=planned/],
      [rest('select=id', { Range: '0-1' }), 400, 'PGRST127', /\bRange\b/],
      [rest('select=id', { 'Range-Unit': 'items' }), 400, 'PGRST127', /Range-Unit/],
      [from().select('id').csv(), 406, 'PGRST107', /text\/csv/],
      [from().select('id').stripNulls(), 406, 'PGRST107', /nulls=stripped/],
      [from().select('id').explain(), 406, 'PGRST107', /vnd\.pgrst\.plan/],
      [from().update({ last_seen: new Date().toISOString() }, { count: 'exact' }).eq('id', carol.device.id), 400, 'PGRST122', /count=exact/],
      [from().update({ last_seen: new Date().toISOString() }).eq('id', carol.device.id).rollback(), 400, 'PGRST122', /tx=rollback/],
      [from().update({ last_seen: new Date().toISOString() }).eq('id', carol.device.id).maxAffected(1), 400, 'PGRST122', /max-affected=1/],
    ];
    for (const [query, status, code, names] of cases) {
      const r = await query;
      const error = r.error ?? r.json;
      assert.equal(r.status, status, `${code} ${names}: ${JSON.stringify(error)}`);
      assert.equal(error?.code, code, JSON.stringify(error));
      assert.match(error.message, names, `the message names it: ${JSON.stringify(error)}`);
    }
  });

  test('the heartbeat update refuses what it cannot honour and changes nothing then', async () => {
    const devices = client.from('devices');
    const at = '2026-01-02T03:04:05.006Z';
    const refused = [
      [devices.update({ last_seen: at }).eq('id', carol.device.id).limit(1), 'PGRST127', /limit/],
      [devices.update({ last_seen: at }).eq('id', carol.device.id).order('created_at'), 'PGRST127', /order/],
      [api(srv, `/rest/v1/devices?id=eq.${carol.device.id}`, {
        method: 'PATCH', token: carol.session.access_token, body: { last_seen: at },
        headers: { apikey: srv.anonKey, Prefer: 'return=headers-only' },
      }), 'PGRST122', /return=headers-only/],
    ];
    for (const [query, code, names] of refused) {
      const r = await query;
      const error = r.error ?? r.json;
      assert.equal(r.status, 400, JSON.stringify(error));
      assert.equal(error.code, code);
      assert.match(error.message, names);
    }
    const { json } = await api(srv, '/api/devices', { token: carol.session.access_token });
    assert.notEqual(json.devices.find((d) => d.id === carol.device.id).last_seen, at);
    const kept = await devices.update({ last_seen: at }).eq('id', carol.device.id).select('last_seen').single();
    assert.equal(kept.error, null);
    assert.deepEqual(kept.data, { last_seen: at });
  });
});
