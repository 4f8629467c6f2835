import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes, randomInt } from 'node:crypto';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AwsClient } from 'aws4fetch';
import { startServer } from './helpers/server.mjs';
import { api } from './helpers/clients.mjs';

// A few uploaders at once, each in a loop: an object, then the transfer that
// points at it. What the server acknowledged is kept; a call that fails (the
// server is gone) ends that uploader.
async function uploadUntilKilled(srv, account, s3, acked, uploaders = 4) {
  const one = async () => {
    for (;;) {
      const body = randomBytes(randomInt(1024, 64 * 1024));
      const path = `${account.user_id}/${crypto.randomUUID()}.enc`;
      const put = await s3
        .fetch(`${srv.url}/storage/v1/s3/transfers/${path}`, {
          method: 'PUT',
          headers: { 'Content-Type': 'application/octet-stream' },
          body,
        })
        .catch(() => null);
      if (!put || put.status !== 200) return;
      acked.objects.push({ path, sha256: createHash('sha256').update(body).digest('hex') });
      const batch = crypto.randomUUID();
      const posted = await api(srv, '/api/transfers', {
        method: 'POST',
        token: account.token,
        body: {
          receiver_device_id: account.phone,
          sender_device_id: account.desktop,
          transfer_type: 'file',
          encrypted_payload: '{"v":1}',
          file_size: body.length,
          send_batch_id: batch,
          file_name: 'f.bin',
          storage_path: path,
        },
      }).catch(() => null);
      if (!posted || posted.status !== 201) return;
      acked.transfers.push(posted.json.transfer.id);
    }
  };
  await Promise.all(Array.from({ length: uploaders }, one));
}

function sql(dir, query) {
  return execFileSync('sqlite3', ['-batch', '-noheader', join(dir, 'state.sqlite3'), query], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
}

describe('kill -9 under upload load', () => {
  test('acknowledged transfers and objects survive every cycle, the database stays sound, no object is an orphan', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'zorvu-crash-test-'));
    const cycles = 3;
    const acked = { objects: [], transfers: [] };
    let srv;
    try {
      srv = await startServer({ dataDir: dir });
      const { user, session } = await srv.control('users', { body: { email: 'crash@example.com' } });
      const desktop = await srv.control('devices', { body: { user_id: user.id, name: 'Desk', type: 'desktop' } });
      const phone = await srv.control('devices', { body: { user_id: user.id, name: 'Phone' } });
      const account = { user_id: user.id, token: session.access_token, desktop: desktop.device.id, phone: phone.device.id };
      const creds = await srv.control('bucket-credentials', { method: 'GET' });
      const s3 = new AwsClient({
        accessKeyId: creds.access_key_id,
        secretAccessKey: creds.secret_access_key,
        service: 's3',
        region: creds.region,
        retries: 0,
      });

      for (let cycle = 0; cycle < cycles; cycle++) {
        let ended = false;
        const load = uploadUntilKilled(srv, account, s3, acked).then(() => (ended = true));
        const before = acked.transfers.length;
        // Killed at a moment the load does not choose: once this cycle has
        // some acknowledged transfers, after a random further wait.
        const deadline = Date.now() + 10000;
        while (!ended && acked.transfers.length < before + 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
        await new Promise((r) => setTimeout(r, randomInt(0, 150)));
        assert.equal(ended, false, `the uploads stopped before the kill in cycle ${cycle}: ${srv.output().slice(-500)}`);
        await srv.kill();
        await load;
        srv = await startServer({ dataDir: dir });
      }

      const listed = new Set();
      for (let offset = 0; ; offset += 100) {
        const page = await api(srv, `/api/transfers?limit=100&offset=${offset}`, { token: account.token });
        assert.equal(page.status, 200, page.text);
        for (const t of page.json.transfers) listed.add(t.id);
        if (page.json.transfers.length < 100) break;
      }
      const lostTransfers = acked.transfers.filter((id) => !listed.has(id));
      assert.deepEqual(lostTransfers, [], 'every acknowledged transfer is listed after the restarts');
      for (const o of acked.objects) {
        const got = await s3.fetch(`${srv.url}/storage/v1/s3/transfers/${o.path}`);
        assert.equal(got.status, 200, `acknowledged object ${o.path}`);
        const digest = createHash('sha256').update(Buffer.from(await got.arrayBuffer())).digest('hex');
        assert.equal(digest, o.sha256, `acknowledged object ${o.path} holds what was sent`);
      }
      await srv.stop();

      assert.deepEqual(sql(dir, 'PRAGMA integrity_check'), ['ok']);
      // Object bodies and the index agree both ways (uploads still in
      // flight sit in objects/tmp and are cleared on start).
      const files = readdirSync(join(dir, 'objects'), { withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name);
      const indexed = sql(dir, 'SELECT file_name FROM objects');
      assert.deepEqual(files.filter((f) => !indexed.includes(f)), [], 'no object file without its index row');
      assert.deepEqual(indexed.filter((f) => !files.includes(f)), [], 'no index row without its object file');
      assert.ok(acked.transfers.length >= cycles * 3, `${acked.transfers.length} transfers acknowledged`);
    } finally {
      await srv?.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
