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
    // Each query a client signed for `?x-id=GetObject` and the request sent with something added.
    for (const query of ['x-id=GetObject&x-id=PutObject', 'x-id=GetObject&=zz', '=zz&x-id=GetObject', 'x-id=GetObject&acl']) {
      const added = await fetch(`${url}?${query}`, { headers });
      assert.equal(added.status, 403, query);
      assert.match(await added.text(), /SignatureDoesNotMatch/, query);
    }
  });

  test('every x-amz-* header must be signed: one added after signing is refused', async () => {
    const url = `${base}/transfers/user-1/unsigned-header.enc`;
    const signed = await client.sign(url, { method: 'PUT', body: 'payload' });
    const headers = Object.fromEntries(signed.headers);
    const cases = [
      ['x-amz-meta-added', 'x'],
      ['x-amz-checksum-crc32', 'AAAAAA=='],
      ['x-amz-copy-source', '/transfers/user-1/other.enc'],
    ];
    for (const [name, value] of cases) {
      const res = await fetch(url, { method: 'PUT', headers: { ...headers, [name]: value }, body: 'payload' });
      assert.equal(res.status, 403, name);
      const text = await res.text();
      assert.match(text, /<Code>AccessDenied<\/Code>/, name);
      assert.match(text, new RegExp(`<HeadersNotSigned>${name}</HeadersNotSigned>`), name);
    }
    assert.equal((await client.fetch(url)).status, 404);
    assert.equal((await fetch(url, { method: 'PUT', headers, body: 'payload' })).status, 200);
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

  test('only UNSIGNED-PAYLOAD or a SHA-256 digest is taken as the payload hash; a streaming form is not carried out', async () => {
    const body = new TextEncoder().encode('abc');
    const cases = [
      ['lower-case UNSIGNED-PAYLOAD', 'unsigned-payload', 400, 'InvalidArgument'],
      ['streaming signature', 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD', 501, 'NotImplemented'],
      ['short digest', sha256(body).slice(1), 400, 'InvalidArgument'],
      ['unknown streaming form', 'STREAMING-SOMETHING-ELSE', 400, 'InvalidArgument'],
    ];
    for (const [name, hash, status, code] of cases) {
      const url = `${base}/form.enc`;
      const put = await client.fetch(url, { method: 'PUT', headers: { 'X-Amz-Content-Sha256': hash }, body });
      assert.equal(put.status, status, name);
      assert.match(await put.text(), new RegExp(`<Code>${code}</Code>`), name);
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

  test('GETs while the key is overwritten each get one version whole, never a 404 nor a mix', async () => {
    const url = `${base}/overwritten.enc`;
    // Two versions of different sizes and bytes, so a mix of them shows.
    const versions = [new Uint8Array(300_000).fill(0xaa), new Uint8Array(200_000).fill(0x55)];
    const known = new Map(versions.map((v, i) => [md5(v), i]));
    assert.equal((await client.fetch(url, { method: 'PUT', body: versions[0] })).status, 200);
    let writing = true;
    const writer = (async () => {
      try {
        for (let i = 1; i <= 100; i++) {
          const put = await client.fetch(url, { method: 'PUT', body: versions[i % 2] });
          assert.equal(put.status, 200, `PUT ${i}`);
        }
      } finally {
        writing = false;
      }
    })();
    const seen = [0, 0];
    const readers = Array.from({ length: 4 }, async () => {
      while (writing) {
        const got = await client.fetch(url);
        const bytes = new Uint8Array(await got.arrayBuffer());
        assert.equal(got.status, 200, `GET during the overwrites: ${Buffer.from(bytes).toString().slice(0, 200)}`);
        const version = known.get(md5(bytes));
        assert.notEqual(version, undefined, `a GET got ${bytes.length} bytes that are neither version`);
        seen[version]++;
      }
    });
    await Promise.all([writer, ...readers]);
    assert.ok(seen[0] > 0 && seen[1] > 0, `both versions were read (${seen})`);
  });

  test('an upload without a declared length is refused before its body is read, as the real store does, and stores nothing', async () => {
    // [name, extra head lines, what follows the head, status, code]
    const cases = [
      ['no length and no body', {}, '', 411, 'MissingContentLength'],
      ['no length, with bytes after the head', {}, 'abc', 411, 'MissingContentLength'],
      ['no length, waiting for 100 Continue', { Expect: '100-continue' }, 'abc', 411, 'MissingContentLength'],
      ['chunked', { 'Transfer-Encoding': 'chunked' }, '3\r\nabc\r\n0\r\n\r\n', 501, 'NotImplemented'],
      ['chunked after another coding', { 'Transfer-Encoding': 'gzip, chunked' }, '3\r\nabc\r\n0\r\n\r\n', 501, 'NotImplemented'],
    ];
    for (const [name, headers, rest, status, code] of cases) {
      const url = `${base}/unframed.enc`;
      const head = await signedHead(client, url, { headers });
      const reply = (await rawExchange(url, [head + '\r\n', rest], { endAfterMs: 500 })).toString('latin1');
      assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), name);
      assert.equal([...reply.matchAll(/^HTTP\/1\.1 /gm)].length, 1, `${name}: one answer, no 100 Continue`);
      assert.match(reply, new RegExp(`<Code>${code}</Code>`), name);
      if (status === 501) assert.match(reply, /<Header>transfer-encoding<\/Header>/i, name);
      assert.equal((await client.fetch(url)).status, 404, name);
      assert.deepEqual(parts(), [], name);
    }
  });
});

// Reflected CRC-32 with the given polynomial: 0xEDB88320 (CRC32) or
// 0x82F63B78 (CRC32C, Castagnoli), as big-endian bytes in base64 the way
// the x-amz-checksum-* headers carry them.
function crcBase64(bytes, poly) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ poly : crc >>> 1;
  }
  const out = Buffer.alloc(4);
  out.writeUInt32BE((crc ^ 0xffffffff) >>> 0);
  return out.toString('base64');
}
const digestBase64 = (alg, b) => createHash(alg).update(b).digest('base64');
const checksumOf = {
  crc32: (b) => crcBase64(b, 0xedb88320),
  crc32c: (b) => crcBase64(b, 0x82f63b78),
  sha1: (b) => digestBase64('sha1', b),
  sha256: (b) => digestBase64('sha256', b),
};

describe('object store: byte ranges and conditions on GET and HEAD', () => {
  let srv, client, base, body, etag;
  before(async () => {
    srv = await startServer();
    client = storageClient(await srv.control('bucket-credentials', { method: 'GET' }), { retries: 0 });
    base = `${srv.url}/storage/v1/s3/transfers/u`;
    body = new Uint8Array(randomBytes(1000));
    const put = await client.fetch(`${base}/ranged.enc`, { method: 'PUT', body });
    assert.equal(put.status, 200);
    etag = put.headers.get('etag');
    assert.equal((await client.fetch(`${base}/empty.enc`, { method: 'PUT', body: new Uint8Array(0) })).status, 200);
  });
  after(() => srv.stop());

  test('a single range gets 206 with its bytes; several ranges or a malformed one get the whole object', async () => {
    // [Range header, status, first byte, end (exclusive)]; a 200 has the whole body.
    const cases = [
      ['bytes=0-99', 206, 0, 100],
      ['bytes=100-199', 206, 100, 200],
      ['bytes=999-999', 206, 999, 1000],
      ['bytes=990-', 206, 990, 1000],
      ['bytes=0-', 206, 0, 1000],
      ['bytes=-10', 206, 990, 1000],
      ['bytes=-5000', 206, 0, 1000],
      ['bytes=900-5000', 206, 900, 1000],
      ['Bytes=10-19', 206, 10, 20],
      ['bytes=10-99999999999999999999999', 206, 10, 1000],
      ['bytes=0-9,20-29', 200, 0, 1000],
      ['bytes=0-9, 5-14', 200, 0, 1000],
      ['bytes=5-3', 200, 0, 1000],
      ['bytes=abc', 200, 0, 1000],
      ['bytes=1-2-3', 200, 0, 1000],
      ['bytes=', 200, 0, 1000],
      ['bytes=-', 200, 0, 1000],
      ['items=0-5', 200, 0, 1000],
    ];
    for (const [range, status, start, end] of cases) {
      for (const method of ['GET', 'HEAD']) {
        const res = await client.fetch(`${base}/ranged.enc`, { method, headers: { Range: range } });
        const what = `${method} ${range}`;
        assert.equal(res.status, status, what);
        assert.equal(res.headers.get('content-length'), String(end - start), what);
        assert.equal(res.headers.get('content-range'), status === 206 ? `bytes ${start}-${end - 1}/1000` : null, what);
        assert.equal(res.headers.get('accept-ranges'), 'bytes', what);
        assert.equal(res.headers.get('etag'), etag, what);
        const got = new Uint8Array(await res.arrayBuffer());
        assert.deepEqual(got, method === 'HEAD' ? new Uint8Array(0) : body.slice(start, end), what);
      }
    }
  });

  test('a range that starts past the end, or any range of an empty object, gets 416 InvalidRange', async () => {
    const cases = [
      ['ranged.enc', 'bytes=1000-', 1000],
      ['ranged.enc', 'bytes=1000-2000', 1000],
      ['ranged.enc', 'bytes=-0', 1000],
      ['ranged.enc', 'bytes=99999999999999999999999-', 1000],
      ['empty.enc', 'bytes=0-', 0],
      ['empty.enc', 'bytes=0-0', 0],
      ['empty.enc', 'bytes=-5', 0],
    ];
    for (const [name, range, size] of cases) {
      for (const method of ['GET', 'HEAD']) {
        const res = await client.fetch(`${base}/${name}`, { method, headers: { Range: range } });
        const what = `${method} ${name} ${range}`;
        assert.equal(res.status, 416, what);
        assert.equal(res.headers.get('content-range'), `bytes */${size}`, what);
        const text = await res.text();
        if (method === 'GET') assert.match(text, /<Code>InvalidRange<\/Code>/, what);
      }
    }
    // Without a range the empty object is simply empty.
    const whole = await client.fetch(`${base}/empty.enc`);
    assert.equal(whole.status, 200);
    assert.equal((await whole.arrayBuffer()).byteLength, 0);
  });

  test('a parallel download in ranged parts puts the object together byte for byte', async () => {
    // What the SDKs' download helpers do: learn the size, then fetch the
    // parts at once and write each at its offset.
    const big = new Uint8Array(randomBytes(3 * 1024 * 1024 + 12_345));
    const url = `${base}/parts.enc`;
    assert.equal((await client.fetch(url, { method: 'PUT', body: big })).status, 200);
    const head = await client.fetch(url, { method: 'HEAD' });
    const size = Number(head.headers.get('content-length'));
    assert.equal(size, big.length);
    const part = 1024 * 1024;
    const file = new Uint8Array(size);
    let written = 0;
    await Promise.all(
      Array.from({ length: Math.ceil(size / part) }, async (_, i) => {
        const res = await client.fetch(url, { headers: { Range: `bytes=${i * part}-${Math.min(size, (i + 1) * part) - 1}` } });
        assert.equal(res.status, 206);
        const bytes = new Uint8Array(await res.arrayBuffer());
        file.set(bytes, i * part);
        written += bytes.length;
      }),
    );
    assert.equal(written, size);
    assert.equal(md5(file), md5(big));
  });

  test('If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since and If-Range are honoured', async () => {
    // The object's own time, and an hour before it.
    const lastModified = (await client.fetch(`${base}/ranged.enc`, { method: 'HEAD' })).headers.get('last-modified');
    const earlier = new Date(Date.parse(lastModified) - 3600_000).toUTCString();
    // [headers, status for GET and HEAD]
    const cases = [
      [{ 'If-Match': etag }, 200],
      [{ 'If-Match': '*' }, 200],
      [{ 'If-Match': `"0123", ${etag}` }, 200],
      [{ 'If-Match': '"0123"' }, 412],
      [{ 'If-None-Match': etag }, 304],
      [{ 'If-None-Match': `W/${etag}` }, 304],
      [{ 'If-None-Match': '*' }, 304],
      [{ 'If-None-Match': '"0123"' }, 200],
      [{ 'If-Modified-Since': lastModified }, 304],
      [{ 'If-Modified-Since': earlier }, 200],
      [{ 'If-Modified-Since': 'not a date' }, 200],
      [{ 'If-Unmodified-Since': lastModified }, 200],
      [{ 'If-Unmodified-Since': earlier }, 412],
      [{ 'If-Unmodified-Since': 'not a date' }, 200],
      // If-Match settles it and If-Unmodified-Since is not asked; so with If-None-Match and If-Modified-Since.
      [{ 'If-Match': etag, 'If-Unmodified-Since': earlier }, 200],
      [{ 'If-None-Match': '"0123"', 'If-Modified-Since': lastModified }, 200],
      [{ 'If-Match': '"0123"', 'If-None-Match': etag }, 412],
      [{ Range: 'bytes=0-9', 'If-Range': etag }, 206],
      [{ Range: 'bytes=0-9', 'If-Range': lastModified }, 206],
      [{ Range: 'bytes=0-9', 'If-Range': '"0123"' }, 200],
      [{ Range: 'bytes=0-9', 'If-Range': `W/${etag}` }, 200],
      [{ Range: 'bytes=0-9', 'If-Range': earlier }, 200],
      [{ Range: 'bytes=0-9', 'If-Match': '"0123"' }, 412],
    ];
    for (const [headers, status] of cases) {
      for (const method of ['GET', 'HEAD']) {
        const res = await client.fetch(`${base}/ranged.enc`, { method, headers });
        const what = `${method} ${JSON.stringify(headers)}`;
        assert.equal(res.status, status, what);
        const got = Buffer.from(await res.arrayBuffer());
        if (status === 412 && method === 'GET') assert.match(got.toString(), /<Code>PreconditionFailed<\/Code>/, what);
        if (status === 304) {
          assert.equal(got.length, 0, what);
          assert.equal(res.headers.get('etag'), etag, what);
        }
        if (method === 'GET' && status === 200) assert.ok(got.equals(body), what);
        if (method === 'GET' && status === 206) assert.ok(got.equals(body.subarray(0, 10)), what);
      }
    }
  });
});

describe('object store: digests, metadata and conditions on PUT', () => {
  let srv, client, base, dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zorvu-backend-s3-put-'));
    srv = await startServer({ dataDir: dir });
    client = storageClient(await srv.control('bucket-credentials', { method: 'GET' }), { retries: 0 });
    base = `${srv.url}/storage/v1/s3/transfers/u`;
  });
  after(async () => {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const parts = () => readdirSync(join(dir, 'objects', 'tmp'));

  test('Content-MD5 and x-amz-checksum-* are checked against the body; a failed one stores nothing', async () => {
    const MiB = 1024 * 1024;
    const body = new Uint8Array(randomBytes(2 * MiB + 3));
    const other = body.slice();
    other[body.length - 1] ^= 1;
    const md5b64 = (b) => digestBase64('md5', b);
    // [name, headers, status, code]
    const cases = [
      ['right Content-MD5', { 'Content-MD5': md5b64(body) }, 200],
      ['wrong Content-MD5', { 'Content-MD5': md5b64(other) }, 400, 'BadDigest'],
      ['Content-MD5 cut short', { 'Content-MD5': md5b64(body).slice(0, 20) + '==' }, 400, 'InvalidDigest'],
      ['Content-MD5 not base64', { 'Content-MD5': '!'.repeat(24) }, 400, 'InvalidDigest'],
      ['Content-MD5 in hex', { 'Content-MD5': md5(body) }, 400, 'InvalidDigest'],
      ...Object.entries(checksumOf).flatMap(([alg, of]) => [
        [`right ${alg}`, { [`x-amz-checksum-${alg}`]: of(body) }, 200],
        [`right ${alg} named by the SDK header`, { [`x-amz-checksum-${alg}`]: of(body), 'x-amz-sdk-checksum-algorithm': alg.toUpperCase() }, 200],
        [`wrong ${alg}`, { [`x-amz-checksum-${alg}`]: of(other) }, 400, 'BadDigest'],
        [`malformed ${alg}`, { [`x-amz-checksum-${alg}`]: 'AAAA' }, 400, 'InvalidRequest'],
      ]),
      ['right SHA-256 and wrong MD5', { 'x-amz-checksum-sha256': checksumOf.sha256(body), 'Content-MD5': md5b64(other) }, 400, 'BadDigest'],
      ['two checksums', { 'x-amz-checksum-crc32': checksumOf.crc32(body), 'x-amz-checksum-sha1': checksumOf.sha1(body) }, 400, 'InvalidRequest'],
      ['SDK algorithm without its checksum', { 'x-amz-sdk-checksum-algorithm': 'CRC32' }, 400, 'InvalidRequest'],
      ['SDK algorithm naming another checksum', { 'x-amz-sdk-checksum-algorithm': 'SHA1', 'x-amz-checksum-crc32': checksumOf.crc32(body) }, 400, 'InvalidRequest'],
      ['unknown SDK algorithm', { 'x-amz-sdk-checksum-algorithm': 'MD4', 'x-amz-checksum-crc32': checksumOf.crc32(body) }, 400, 'InvalidRequest'],
    ];
    const url = `${base}/digest.enc`;
    const first = new Uint8Array(randomBytes(10));
    assert.equal((await client.fetch(url, { method: 'PUT', body: first })).status, 200);
    for (const [name, headers, status, code] of cases) {
      const put = await client.fetch(url, { method: 'PUT', headers, body });
      const text = await put.text();
      assert.equal(put.status, status, `${name}: ${text}`);
      const got = new Uint8Array(await (await client.fetch(url)).arrayBuffer());
      if (status === 200) {
        assert.equal(md5(got), md5(body), name);
        assert.equal((await client.fetch(url, { method: 'PUT', body: first })).status, 200);
      } else {
        assert.match(text, new RegExp(`<Code>${code}</Code>`), name);
        assert.deepEqual(got, first, `${name}: the version before stays`);
      }
    }
    assert.deepEqual(parts(), []);
  });

  test('x-amz-meta-* and the content headers are kept with the object and returned on GET and HEAD', async () => {
    const url = `${base}/meta.enc`;
    const headers = {
      'x-amz-meta-origin': 'desk top',
      'X-Amz-Meta-Camel': 'Value With Case',
      'x-amz-meta-empty': '',
      'Content-Type': 'text/plain',
      'Content-Disposition': 'attachment; filename="a.txt"',
      'Cache-Control': 'max-age=60',
      'Content-Language': 'en',
      Expires: 'Thu, 01 Jan 2037 00:00:00 GMT',
    };
    assert.equal((await client.fetch(url, { method: 'PUT', headers, body: 'hello' })).status, 200);
    const expected = {
      'x-amz-meta-origin': 'desk top',
      'x-amz-meta-camel': 'Value With Case',
      'x-amz-meta-empty': '',
      'content-type': 'text/plain',
      'content-disposition': 'attachment; filename="a.txt"',
      'cache-control': 'max-age=60',
      'content-language': 'en',
      expires: 'Thu, 01 Jan 2037 00:00:00 GMT',
    };
    for (const method of ['GET', 'HEAD', 'RANGE']) {
      const res = await client.fetch(url, method === 'RANGE' ? { headers: { Range: 'bytes=0-1' } } : { method });
      for (const [k, v] of Object.entries(expected)) assert.equal(res.headers.get(k), v, `${method} ${k}`);
    }
    // A new version without them has none of them.
    assert.equal((await client.fetch(url, { method: 'PUT', body: 'again' })).status, 200);
    const plain = await client.fetch(url, { method: 'HEAD' });
    for (const k of Object.keys(expected)) if (k !== 'content-type') assert.equal(plain.headers.get(k), null, k);
    // More than 2 KB of metadata is refused, and nothing is stored.
    const tooMuch = await client.fetch(url, { method: 'PUT', headers: { 'x-amz-meta-big': 'x'.repeat(2048) }, body: 'big' });
    assert.equal(tooMuch.status, 400);
    assert.match(await tooMuch.text(), /<Code>MetadataTooLarge<\/Code>/);
    assert.equal(await (await client.fetch(url)).text(), 'again');
  });

  test('metadata outlives a restart of the server', async () => {
    const url = `${base}/kept.enc`;
    assert.equal((await client.fetch(url, { method: 'PUT', headers: { 'x-amz-meta-k': 'v' }, body: 'kept' })).status, 200);
    await srv.stop();
    srv = await startServer({ dataDir: dir });
    client = storageClient(await srv.control('bucket-credentials', { method: 'GET' }), { retries: 0 });
    base = `${srv.url}/storage/v1/s3/transfers/u`;
    const res = await client.fetch(`${base}/kept.enc`);
    assert.equal(res.headers.get('x-amz-meta-k'), 'v');
    assert.equal(await res.text(), 'kept');
  });

  test('If-None-Match: * creates a key but never overwrites one', async () => {
    const url = `${base}/once.enc`;
    const first = await client.fetch(url, { method: 'PUT', headers: { 'If-None-Match': '*' }, body: 'first' });
    assert.equal(first.status, 200);
    const again = await client.fetch(url, { method: 'PUT', headers: { 'If-None-Match': '*' }, body: 'second' });
    assert.equal(again.status, 412);
    assert.match(await again.text(), /<Code>PreconditionFailed<\/Code>/);
    assert.equal(await (await client.fetch(url)).text(), 'first');
    assert.deepEqual(parts(), []);
  });
});

describe('object store: what the stand-in does not carry out is refused, never answered as done', () => {
  let srv, creds, client, base, bucket;
  before(async () => {
    srv = await startServer();
    creds = await srv.control('bucket-credentials', { method: 'GET' });
    client = storageClient(creds, { retries: 0 });
    bucket = `${srv.url}/storage/v1/s3/transfers`;
    base = `${bucket}/u`;
    assert.equal((await client.fetch(`${base}/there.enc`, { method: 'PUT', body: 'there' })).status, 200);
  });
  after(() => srv.stop());

  test('every feature left out gets 501 NotImplemented naming it, and changes nothing', async () => {
    const there = `${base}/there.enc`;
    // [what is named, method, url, headers]
    const cases = [
      ['x-amz-copy-source', 'PUT', `${base}/copy.enc`, { 'x-amz-copy-source': '/transfers/u/there.enc' }],
      ['x-amz-copy-source', 'PUT', `${base}/copy.enc?partNumber=1&uploadId=abc`, { 'x-amz-copy-source': '/transfers/u/there.enc' }],
      ['uploads', 'POST', `${base}/multi.enc?uploads`, {}],
      ['uploadId', 'POST', `${base}/multi.enc?uploadId=abc`, {}],
      ['partNumber', 'PUT', `${base}/multi.enc?partNumber=1&uploadId=abc`, {}],
      ['uploadId', 'GET', `${base}/multi.enc?uploadId=abc`, {}],
      ['uploadId', 'DELETE', `${there}?uploadId=abc`, {}],
      ['Content-Encoding', 'PUT', `${base}/chunked.enc`, { 'Content-Encoding': 'aws-chunked' }],
      ['Content-Encoding', 'PUT', `${base}/chunked.enc`, { 'Content-Encoding': 'gzip, aws-chunked' }],
      ['x-amz-content-sha256', 'PUT', `${base}/chunked.enc`, { 'x-amz-content-sha256': 'STREAMING-UNSIGNED-PAYLOAD-TRAILER' }],
      ['x-amz-content-sha256', 'PUT', `${base}/chunked.enc`, { 'x-amz-content-sha256': 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD' }],
      ['x-amz-trailer', 'PUT', `${base}/chunked.enc`, { 'x-amz-trailer': 'x-amz-checksum-crc32' }],
      ['x-amz-decoded-content-length', 'PUT', `${base}/chunked.enc`, { 'x-amz-decoded-content-length': '5' }],
      ['If-Match', 'PUT', there, { 'If-Match': '"abc"' }],
      ['If-None-Match', 'PUT', there, { 'If-None-Match': '"abc"' }],
      ['If-Modified-Since', 'PUT', there, { 'If-Modified-Since': new Date().toUTCString() }],
      ['If-Unmodified-Since', 'PUT', there, { 'If-Unmodified-Since': new Date().toUTCString() }],
      ['If-Match', 'DELETE', there, { 'If-Match': '"abc"' }],
      ['acl', 'PUT', `${there}?acl`, {}],
      ['acl', 'GET', `${there}?acl`, {}],
      ['x-amz-acl', 'PUT', there, { 'x-amz-acl': 'public-read' }],
      ['x-amz-grant-read', 'PUT', there, { 'x-amz-grant-read': 'uri="http://acs.amazonaws.com/groups/global/AllUsers"' }],
      ['versionId', 'GET', `${there}?versionId=abc`, {}],
      ['versionId', 'DELETE', `${there}?versionId=abc`, {}],
      ['tagging', 'PUT', `${there}?tagging`, {}],
      ['tagging', 'GET', `${there}?tagging`, {}],
      ['x-amz-tagging', 'PUT', there, { 'x-amz-tagging': 'a=b' }],
      ['x-amz-server-side-encryption', 'PUT', there, { 'x-amz-server-side-encryption': 'AES256' }],
      ['x-amz-server-side-encryption-customer-algorithm', 'GET', there, { 'x-amz-server-side-encryption-customer-algorithm': 'AES256' }],
      ['x-amz-object-lock-mode', 'PUT', there, { 'x-amz-object-lock-mode': 'GOVERNANCE' }],
      ['x-amz-website-redirect-location', 'PUT', there, { 'x-amz-website-redirect-location': '/elsewhere' }],
      ['x-amz-storage-class', 'PUT', there, { 'x-amz-storage-class': 'GLACIER' }],
      ['x-amz-expected-bucket-owner', 'GET', there, { 'x-amz-expected-bucket-owner': '111122223333' }],
      ['response-content-type', 'GET', `${there}?response-content-type=text%2Fhtml`, {}],
      ['response-content-disposition', 'HEAD', `${there}?response-content-disposition=inline`, {}],
      ['partNumber', 'GET', `${there}?partNumber=1`, {}],
      ['attributes', 'GET', `${there}?attributes`, {}],
      ['restore', 'POST', `${there}?restore`, {}],
      ['list-type', 'GET', `${bucket}?list-type=2&prefix=u%2F`, {}],
      ['ListObjects', 'GET', bucket, {}],
      ['ListObjects', 'GET', `${bucket}/`, {}],
      ['delete', 'POST', `${bucket}?delete`, {}],
      ['uploads', 'GET', `${bucket}?uploads`, {}],
      ['versioning', 'GET', `${bucket}?versioning`, {}],
      ['cors', 'PUT', `${bucket}?cors`, {}],
      ['policy', 'GET', `${bucket}?policy`, {}],
      ['lifecycle', 'GET', `${bucket}?lifecycle`, {}],
      ['DeleteBucket', 'DELETE', bucket, {}],
      ['ListBuckets', 'GET', `${srv.url}/storage/v1/s3/`, {}],
      ['ListBuckets', 'GET', `${srv.url}/storage/v1/s3`, {}],
      ['ListBuckets', 'HEAD', `${srv.url}/storage/v1/s3/`, {}],
      ['ListBuckets', 'HEAD', `${srv.url}/storage/v1/s3`, {}],
    ];
    for (const [named, method, url, headers] of cases) {
      const body = method === 'PUT' ? 'changed' : undefined;
      const res = await client.fetch(url, { method, headers, body });
      const text = await res.text();
      const what = `${method} ${url.slice(srv.url.length)} ${JSON.stringify(headers)}`;
      assert.equal(res.status, 501, `${what}: ${text}`);
      if (method !== 'HEAD') {
        assert.match(text, /<Code>NotImplemented<\/Code>/, what);
        assert.ok(text.toLowerCase().includes(named.toLowerCase()), `${what} names ${named}: ${text}`);
      }
    }
    assert.equal(await (await client.fetch(`${base}/there.enc`)).text(), 'there');
    for (const name of ['copy.enc', 'multi.enc', 'chunked.enc'])
      assert.equal((await client.fetch(`${base}/${name}`)).status, 404, name);
  });

  test('what the store does anyway is accepted: a private ACL, the standard storage class', async () => {
    for (const headers of [{ 'x-amz-acl': 'private' }, { 'x-amz-storage-class': 'STANDARD' }, { 'Content-Encoding': 'gzip' }]) {
      const put = await client.fetch(`${base}/plain.enc`, { method: 'PUT', headers, body: 'plain' });
      assert.equal(put.status, 200, JSON.stringify(headers));
    }
    assert.equal((await client.fetch(`${base}/plain.enc`)).headers.get('content-encoding'), 'gzip');
  });

  test('a presigned URL gets 501 NotImplemented, not a success nor a bare denial', async () => {
    const signed = await client.sign(`${base}/there.enc`, { aws: { signQuery: true } });
    const res = await fetch(signed.url);
    assert.equal(res.status, 501);
    assert.match(await res.text(), /<Code>NotImplemented<\/Code>[\s\S]*X-Amz-Algorithm/);
  });

  test('refusals use S3\'s codes: MethodNotAllowed, the bucket\'s HEAD and location, the region to use', async () => {
    const patch = await client.fetch(`${base}/there.enc`, { method: 'PATCH', body: 'x' });
    assert.equal(patch.status, 405);
    const patchText = await patch.text();
    assert.match(patchText, /<Code>MethodNotAllowed<\/Code>/);
    assert.match(patchText, /<Method>PATCH<\/Method>/);
    const post = await client.fetch(`${base}/there.enc`, { method: 'POST', body: 'x' });
    assert.equal(post.status, 405);
    assert.match(await post.text(), /<Code>MethodNotAllowed<\/Code>/);

    for (const url of [bucket, `${bucket}/`]) {
      const head = await client.fetch(url, { method: 'HEAD' });
      assert.equal(head.status, 200, url);
      assert.equal(head.headers.get('x-amz-bucket-region'), creds.region, url);
    }
    assert.equal((await client.fetch(`${srv.url}/storage/v1/s3/secrets`, { method: 'HEAD' })).status, 404);
    const location = await client.fetch(`${bucket}?location`);
    assert.equal(location.status, 200);
    assert.match(await location.text(), new RegExp(`<LocationConstraint[^>]*>${creds.region}</LocationConstraint>`));
    assert.equal((await client.fetch(`${srv.url}/storage/v1/s3/secrets?location`)).status, 404);

    const elsewhere = storageClient({ ...creds, region: 'us-east-1' }, { retries: 0 });
    for (const [method, url] of [['GET', `${base}/there.enc`], ['HEAD', bucket]]) {
      const res = await elsewhere.fetch(url, { method });
      assert.equal(res.status, 400, method);
      assert.equal(res.headers.get('x-amz-bucket-region'), creds.region, method);
      if (method === 'GET') {
        const text = await res.text();
        assert.match(text, /<Code>AuthorizationHeaderMalformed<\/Code>/);
        assert.match(text, new RegExp(`<Region>${creds.region}</Region>`));
      }
    }
  });
});
