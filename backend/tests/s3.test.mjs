import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import tls from 'node:tls';
import { AwsClient } from 'aws4fetch';
import { startServer, waitFor } from './helpers/server.mjs';

// The object store client as the front end builds it: service "s3", the
// configured region, the run-time key pair, the library's default retries.
function storageClient(creds, overrides = {}) {
  return new AwsClient({
    accessKeyId: creds.access_key_id,
    secretAccessKey: creds.secret_access_key,
    service: 's3',
    region: creds.region,
    ...overrides,
  });
}

describe('object store: signed path-style PUT, GET and DELETE', () => {
  let srv, creds, client, base;
  before(async () => {
    srv = await startServer();
    creds = await srv.control('bucket-credentials', { method: 'GET' });
    client = storageClient(creds);
    base = `${srv.url}/storage/v1/s3`;
  });
  after(() => srv.stop());

  test('put, get and delete an object with a valid signature', async () => {
    const body = new Uint8Array(randomBytes(100_000));
    const url = `${base}/transfers/user-1/${encodeURIComponent('a b ü.enc')}`;
    const put = await client.fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body });
    assert.equal(put.status, 200, await put.clone().text());
    assert.match(put.headers.get('etag'), /^"[0-9a-f]{32}"$/);
    const got = await client.fetch(url);
    assert.equal(got.status, 200);
    assert.deepEqual(new Uint8Array(await got.arrayBuffer()), body);
    assert.equal((await client.fetch(url, { method: 'DELETE' })).status, 204);
    const gone = await client.fetch(url);
    assert.equal(gone.status, 404);
    assert.match(await gone.text(), /<Code>NoSuchKey<\/Code>/);
    assert.equal((await client.fetch(url, { method: 'DELETE' })).status, 204);
  });

  test('a tampered or foreign signature is refused with 403 and the key id is never echoed', async () => {
    const url = `${base}/transfers/user-1/x.enc`;
    const signed = await client.sign(url, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body: 'hello' });
    const auth = signed.headers.get('authorization');
    const tampered = auth.replace(/Signature=([0-9a-f])/, (_m, c) => `Signature=${c === '0' ? '1' : '0'}`);
    const res = await fetch(url, { method: 'PUT', headers: { ...Object.fromEntries(signed.headers), authorization: tampered }, body: 'hello' });
    assert.equal(res.status, 403);
    const text = await res.text();
    assert.match(text, /<Code>SignatureDoesNotMatch<\/Code>/);
    assert.ok(!text.includes(creds.access_key_id));

    const otherSecret = storageClient({ ...creds, secret_access_key: 'f'.repeat(64) }, { retries: 0 });
    assert.equal((await otherSecret.fetch(url)).status, 403);
    const otherKey = storageClient({ ...creds, access_key_id: '0'.repeat(32) }, { retries: 0 });
    const r = await otherKey.fetch(url);
    assert.equal(r.status, 403);
    const body = await r.text();
    assert.match(body, /InvalidAccessKeyId/);
    assert.ok(!body.includes('0'.repeat(32)));
    const otherRegion = storageClient({ ...creds, region: 'us-east-1' }, { retries: 0 });
    assert.equal((await otherRegion.fetch(url)).status, 400);
    assert.equal((await fetch(url)).status, 403);
  });

  test('every query parameter is signed: one added with a key already signed is refused', async () => {
    const url = `${base}/transfers/user-1/query.enc`;
    const put = await client.fetch(url, { method: 'PUT', body: 'payload' });
    assert.equal(put.status, 200);
    const signed = await client.sign(`${url}?x-id=GetObject`);
    const headers = Object.fromEntries(signed.headers);
    assert.equal((await fetch(`${url}?x-id=GetObject`, { headers })).status, 200);
    const added = await fetch(`${url}?x-id=GetObject&x-id=PutObject`, { headers });
    assert.equal(added.status, 403);
    assert.match(await added.text(), /SignatureDoesNotMatch/);
  });

  test('503 answers drive the client\'s retries until the object is stored', async () => {
    const url = `${base}/transfers/user-1/retry.enc`;
    await srv.control('faults', { body: { method: 'PUT', path: '/storage/v1/s3/transfers/user-1/retry.enc', status: 503, count: 2 } });
    const put = await client.fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body: 'payload' });
    assert.equal(put.status, 200);
    const { requests } = await srv.control('requests', { method: 'GET' });
    const attempts = requests.filter((r) => r.path.endsWith('/retry.enc') && r.method === 'PUT').map((r) => r.status);
    assert.deepEqual(attempts, [503, 503, 200]);
    assert.equal(await (await client.fetch(url)).text(), 'payload');
  });

  test('unknown buckets, missing keys and oversized bodies get S3-shaped errors', async () => {
    const noBucket = await client.fetch(`${base}/secrets/a.enc`);
    assert.equal(noBucket.status, 404);
    assert.match(await noBucket.text(), /NoSuchBucket/);
    const blobs = await client.fetch(`${base}/transfer-blobs/u/missing.enc`);
    assert.equal(blobs.status, 404);
    // A declared length over 64 MiB is answered before any of the body is sent.
    const { status: tooBig, body: tooBigText } = await new Promise((resolve, reject) => {
      const req = https.request(`${base}/transfers/u/big.enc`, {
        method: 'PUT',
        headers: { 'Content-Length': String(64 * 1024 * 1024 + 1), 'Content-Type': 'application/octet-stream' },
      });
      req.on('response', (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      });
      req.on('error', reject);
      req.flushHeaders();
    });
    assert.equal(tooBig, 413);
    assert.match(tooBigText, /EntityTooLarge/);
    assert.equal((await client.fetch(`${base}/transfers/u/big.enc`)).status, 404);
  });

  test('a declared payload hash must match the body', async () => {
    const url = `${base}/transfers/u/hashed.enc`;
    const wrong = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': 'a'.repeat(64) }, body: 'abc' });
    assert.equal(wrong.status, 400);
    assert.match(await wrong.text(), /XAmzContentSHA256Mismatch/);
    const digest = Buffer.from(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'))).toString('hex');
    const right = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': digest }, body: 'abc' });
    assert.equal(right.status, 200);
  });
});

const md5 = (b) => createHash('md5').update(b).digest('hex');
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// The head of a signed request as raw HTTP/1.1, for what fetch will not
// send: several requests written at once, a body cut short, chunked framing.
async function signedHead(client, url, { method = 'PUT', headers = {}, body } = {}) {
  const signed = await client.sign(url, { method, headers, body });
  const { pathname } = new URL(url);
  let head = `${method} ${pathname} HTTP/1.1\r\nHost: ${new URL(url).host}\r\n`;
  for (const [k, v] of signed.headers) head += `${k}: ${v}\r\n`;
  return head;
}

// Writes the given pieces on one TLS connection, then ends it after `endAfterMs`
// (or leaves the closing to the server), and resolves with all it read.
function rawExchange(url, pieces, { endAfterMs } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: hostname, port: Number(port), servername: hostname }, async () => {
      for (const p of pieces) socket.write(p);
      if (endAfterMs !== undefined) setTimeout(() => socket.end(), endAfterMs);
    });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`the server kept the connection open; it wrote: ${Buffer.concat(chunks).toString('latin1').slice(0, 300)}`));
    }, 15_000);
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks));
    });
  });
}

describe('object store: upload bodies on their way to disk', () => {
  let srv, creds, client, base, dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorvu-backend-s3-'));
    srv = await startServer({ dataDir: dir });
    creds = await srv.control('bucket-credentials', { method: 'GET' });
    client = storageClient(creds, { retries: 0 });
    base = `${srv.url}/storage/v1/s3/transfers/u`;
  });
  after(async () => {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  // Parts of uploads still being received or given up on.
  const parts = () => readdirSync(join(dir, 'objects', 'tmp'));

  // Sizes around the pieces the server reads and digests a body in.
  const MiB = 1024 * 1024;
  const sizes = [0, 1, MiB - 1, MiB, MiB + 1, 5 * MiB + 12_345];
  for (const size of sizes) {
    test(`a ${size}-byte body is stored whole under either payload hash form`, async () => {
      const body = new Uint8Array(randomBytes(size));
      for (const [form, hash] of [['unsigned', 'UNSIGNED-PAYLOAD'], ['hashed', sha256(body)]]) {
        const url = `${base}/${form}-${size}.enc`;
        const put = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': hash }, body });
        assert.equal(put.status, 200, `${form}: ${await put.clone().text()}`);
        assert.equal(put.headers.get('etag'), `"${md5(body)}"`, form);
        const got = await client.fetch(url);
        assert.equal(got.status, 200, form);
        assert.equal(md5(new Uint8Array(await got.arrayBuffer())), md5(body), form);
      }
      assert.deepEqual(parts(), []);
    });
  }

  test('a body that differs from its declared hash in any piece is refused and nothing is kept', async () => {
    const body = new Uint8Array(randomBytes(3 * MiB + 7));
    const declared = sha256(body);
    const cases = [
      ['first byte', 0],
      ['a byte past the first piece', MiB + 3],
      ['last byte', body.length - 1],
    ];
    for (const [name, at] of cases) {
      const sent = body.slice();
      sent[at] ^= 1;
      const url = `${base}/mismatch.enc`;
      const put = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': declared }, body: sent });
      assert.equal(put.status, 400, name);
      assert.match(await put.text(), /XAmzContentSHA256Mismatch/, name);
      assert.equal((await client.fetch(url)).status, 404, name);
    }
    assert.deepEqual(parts(), []);
  });

  test('only UNSIGNED-PAYLOAD or a SHA-256 digest is taken as the payload hash', async () => {
    const body = new TextEncoder().encode('abc');
    const cases = [
      ['lower-case UNSIGNED-PAYLOAD', 'unsigned-payload'],
      ['streaming signature', 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD'],
      ['short digest', sha256(body).slice(1)],
    ];
    for (const [name, hash] of cases) {
      const url = `${base}/form.enc`;
      const put = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': hash }, body });
      assert.equal(put.status, 400, name);
      assert.match(await put.text(), /InvalidArgument/, name);
      assert.equal((await client.fetch(url)).status, 404, name);
    }
  });

  test('a request written right behind an upload body on the same connection is answered too', async () => {
    const body = Buffer.from(randomBytes(2 * MiB + 5));
    const url = `${base}/pipelined.enc`;
    const putHead = await signedHead(client, url, { headers: { 'Content-Length': String(body.length) }, body });
    const getHead = await signedHead(client, url, { method: 'GET' });
    // The GET goes out in the same write as the body's tail.
    const reply = await rawExchange(url, [
      putHead + '\r\n',
      body.subarray(0, MiB),
      Buffer.concat([body.subarray(MiB), Buffer.from(getHead + 'Connection: close\r\n\r\n')]),
    ]);
    const text = reply.toString('latin1');
    const statuses = [...text.matchAll(/^HTTP\/1\.1 (\d+)/gm)].map((m) => Number(m[1]));
    assert.deepEqual(statuses, [200, 200]);
    assert.ok(reply.subarray(reply.length - body.length).equals(body), 'the GET returns the body just stored');
  });

  test('an upload cut off before its declared length stores nothing and leaves no part behind', async () => {
    const url = `${base}/cut.enc`;
    const head = await signedHead(client, url, { headers: { 'Content-Length': String(3 * MiB) } });
    await rawExchange(url, [head + '\r\n', randomBytes(MiB + MiB / 2)], { endAfterMs: 200 });
    await waitFor(() => parts().length === 0, { what: 'the part of the cut-off upload to go' });
    assert.equal((await client.fetch(url)).status, 404);
  });

  test('a chunked upload is refused before its body is read, as the real store does', async () => {
    const url = `${base}/chunked.enc`;
    const head = await signedHead(client, url, { headers: { 'Transfer-Encoding': 'chunked' } });
    const reply = (await rawExchange(url, [head + '\r\n', '3\r\nabc\r\n0\r\n\r\n'])).toString('latin1');
    assert.match(reply, /^HTTP\/1\.1 501/);
    assert.match(reply, /<Code>NotImplemented<\/Code>/);
    assert.equal((await client.fetch(url)).status, 404);
    assert.deepEqual(parts(), []);
  });
});
