import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import https from 'node:https';
import { AwsClient } from 'aws4fetch';
import { startServer } from './helpers/server.mjs';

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
