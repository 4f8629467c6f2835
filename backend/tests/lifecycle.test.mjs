import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, waitFor } from './helpers/server.mjs';
import { api, signInWithOtp, throwawayClient } from './helpers/clients.mjs';

describe('running for a person: data dir, credentials file, console mailbox', () => {
  test('state and keys survive a restart; the credentials file is private', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'zorvu-backend-test-'));
    try {
      let srv = await startServer({ dataDir: dir });
      const session = await signInWithOtp(srv, 'keep@example.com');
      const creds = readFileSync(join(dir, 'bucket-credentials.env'), 'utf8');
      assert.match(creds, /^VITE_BUCKET_ACCESS_KEY=[0-9a-f]{32}\nVITE_BUCKET_SECRET_KEY=[0-9a-f]{64}\n$/);
      assert.equal(statSync(join(dir, 'bucket-credentials.env')).mode & 0o777, 0o600);
      assert.ok(!srv.output().includes(creds.split('\n')[1].split('=')[1]), 'the secret is never printed');
      await srv.stop();

      srv = await startServer({ dataDir: dir });
      try {
        assert.equal(readFileSync(join(dir, 'bucket-credentials.env'), 'utf8'), creds);
        // The JWT secret is the same: the old access token still works.
        assert.equal((await api(srv, '/api/user/profile', { token: session.access_token })).status, 200);
        const r = await throwawayClient(srv).auth.refreshSession({ refresh_token: session.refresh_token });
        assert.equal(r.error, null);
      } finally {
        await srv.stop();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('in memory mode nothing is left on disk after a stop', async () => {
    const tmp = mkdtempSync(join(tmpdir(), 'zorvu-backend-tmp-'));
    try {
      const srv = await startServer({ env: { TMPDIR: tmp } });
      assert.equal(readdirSync(tmp).length, 1, 'the server keeps its objects in one temporary folder');
      await srv.stop();
      assert.deepEqual(readdirSync(tmp), []);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });

  test('without the control API the code is printed on the console and control routes do not exist', async () => {
    const srv = await startServer({ control: false });
    try {
      const { error } = await throwawayClient(srv).auth.signInWithOtp({ email: 'person@example.com' });
      assert.equal(error, null);
      const line = await waitFor(() => srv.output().match(/\[mailbox\] code for person@example\.com: (\d{6})/), { what: 'mailbox line' });
      const v = await throwawayClient(srv).auth.verifyOtp({ email: 'person@example.com', token: line[1], type: 'email' });
      assert.equal(v.error, null);
      assert.equal((await fetch(`${srv.url}/__control/mailbox`)).status, 404);
      // Tokens never reach the console.
      assert.ok(!srv.output().includes(v.data.session.refresh_token));
    } finally {
      await srv.stop();
    }
  });
});
