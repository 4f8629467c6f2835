// The object store client against a fake fetch: settings and the run-time
// credentials file, Signature Version 4 as aws4fetch and an independent
// reference compute it, the retry rule, the bucket and path rules, and the
// answers of upload, download and delete.

import { AwsV4Signer } from 'aws4fetch';
import { createHash, createHmac } from 'node:crypto';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import {
  ACCESS_KEY,
  CREDENTIALS_FILE,
  ENDPOINT,
  fastTimers,
  installFakeFetch,
  installObjectStoreSettings,
  REGION,
  SECRET_KEY,
  type SentRequest,
  useStandardHeaders,
} from './fixtures';

type Store = typeof import('../../src/transfer/transfer-blob-s3');
let store: Store;
let bridge: FakeBridge;

/** A window that has just loaded the module (no client yet). */
async function openWindow(settings: Parameters<typeof installObjectStoreSettings>[1] = {}) {
  vi.resetModules();
  store = await import('../../src/transfer/transfer-blob-s3');
  bridge = installFakeBridge('send');
  installObjectStoreSettings(bridge, settings);
  useStandardHeaders();
}

beforeEach(() => openWindow());

const ok = () => new Response(null, { status: 200 });
const credentialReads = () => bridge.callsOf('plugin:fs|read_text_file').length;

/** Signature Version 4 of an S3 request with an unsigned payload, written from the published algorithm. */
function referenceAuthorization(request: SentRequest): string {
  const amzDate = request.headers['x-amz-date'];
  const day = amzDate.slice(0, 8);
  const signed = Object.keys(request.headers)
    .filter((name) => name !== 'authorization' && name !== 'content-type' && name !== 'content-length')
    .concat('host')
    .sort();
  const canonicalHeaders = signed.map((name) => `${name}:${name === 'host' ? request.url.host : request.headers[name].trim()}\n`).join('');
  // Each byte of the decoded key is encoded, except the unreserved characters.
  const path = decodeURIComponent(request.url.pathname)
    .split('/')
    .map((segment) => [...new TextEncoder().encode(segment)].map((b) => (/[A-Za-z0-9\-._~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join(''))
    .join('/');
  const canonicalRequest = [request.method, path, '', canonicalHeaders, signed.join(';'), 'UNSIGNED-PAYLOAD'].join('\n');
  const scope = `${day}/${REGION}/s3/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, createHash('sha256').update(canonicalRequest).digest('hex')].join('\n');
  let key: Buffer = createHmac('sha256', `AWS4${SECRET_KEY}`).update(day).digest();
  for (const part of [REGION, 's3', 'aws4_request']) key = createHmac('sha256', key).update(part).digest();
  const signature = createHmac('sha256', key).update(stringToSign).digest('hex');
  return `AWS4-HMAC-SHA256 Credential=${ACCESS_KEY}/${scope}, SignedHeaders=${signed.join(';')}, Signature=${signature}`;
}

/** Each operation: its name, its method and a call of it. */
const OPERATIONS: [string, string, () => Promise<unknown>][] = [
  ['upload', 'PUT', () => store.uploadTransferCipher('transfers', 'user-1/a b ü.enc', Uint8Array.of(1, 2, 3))],
  ['download', 'GET', () => store.downloadTransferCipher('transfer-blobs', "user-1/x(1)!'*~.enc")],
  ['delete', 'DELETE', () => store.deleteTransferCipher('transfers', 'user-1/x.enc')],
];

describe('signed requests', () => {
  it.each(OPERATIONS)('%s: signed as aws4fetch and the published algorithm sign it, with an unsigned payload', async (_name, method, run) => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2025-03-04T05:06:07.890Z') });
    const fetch = installFakeFetch(ok);
    await run();
    const [request] = fetch.requests;
    expect(request.method).toBe(method);
    expect(request.headers['x-amz-date']).toBe('20250304T050607Z');
    expect(request.headers['x-amz-content-sha256']).toBe('UNSIGNED-PAYLOAD');
    expect(request.headers['x-amz-security-token']).toBeUndefined();
    expect(request.headers.authorization).toBe(referenceAuthorization(request));

    const expected = await new AwsV4Signer({
      method,
      url: request.url.href,
      headers: method === 'PUT' ? { 'Content-Type': 'application/octet-stream' } : {},
      accessKeyId: ACCESS_KEY,
      secretAccessKey: SECRET_KEY,
      service: 's3',
      region: REGION,
      datetime: '20250304T050607Z',
    }).sign();
    expect(request.headers.authorization).toBe(expected.headers.get('Authorization'));
    // Nothing of the secret travels.
    expect(JSON.stringify(request.headers)).not.toContain(SECRET_KEY);
  });

  it('upload sends the bytes as they are with the octet-stream type; download gives the body whole', async () => {
    const object = Uint8Array.from({ length: 5_000 }, (_, i) => (i * 7) & 0xff);
    const fetch = installFakeFetch((r) => (r.method === 'PUT' ? ok() : new Response(object, { status: 200 })));
    await store.uploadTransferCipher('transfers', 'user-1/o.enc', object);
    expect(fetch.requests[0].headers['content-type']).toBe('application/octet-stream');
    expect(fetch.requests[0].body).toEqual(object);
    await expect(store.downloadTransferCipher('transfers', 'user-1/o.enc')).resolves.toEqual(object);
  });
});

describe('object bodies', () => {
  it('an upload gives fetch the signed address and headers with the bytes as a Blob, building no Request of them', async () => {
    const calls: [unknown, RequestInit | undefined][] = [];
    vi.stubGlobal('fetch', vi.fn(async (input: unknown, init?: RequestInit) => {
      calls.push([input, init]);
      return ok();
    }));
    const object = Uint8Array.from({ length: 3_000 }, (_, i) => (i * 5) & 0xff);
    await store.uploadTransferCipher('transfers', 'user-1/o.enc', object);
    const [[input, init]] = calls;
    expect(typeof input).toBe('string');
    expect(init?.method).toBe('PUT');
    expect(init?.body).toBeInstanceOf(Blob);
    expect(new Uint8Array(await (init!.body as Blob).arrayBuffer())).toEqual(object);
    const headers = new Headers(init?.headers);
    expect(headers.get('content-type')).toBe('application/octet-stream');
    expect(headers.get('authorization')).toMatch(/^AWS4-HMAC-SHA256 /);
  });

  const object = Uint8Array.from({ length: 10_000 }, (_, i) => (i * 13) & 0xff);
  const inPieces = (sizes: number[]) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        let at = 0;
        for (const size of sizes) {
          controller.enqueue(object.slice(at, at + size));
          at += size;
        }
        controller.close();
      },
    });
  it.each([
    ['with its length declared', () => new Response(object as BodyInit, { status: 200, headers: { 'Content-Length': '10000' } })],
    ['streamed in pieces without a length', () => new Response(inPieces([1, 4_095, 4_096, 1_808]), { status: 200 })],
    ['longer than its declared length (a decoded body)', () => new Response(inPieces([6_000, 4_000]), { status: 200, headers: { 'Content-Length': '5000' } })],
    ['shorter than its declared length', () => new Response(inPieces([3_000, 7_000]), { status: 200, headers: { 'Content-Length': '20000' } })],
  ])('a download %s lies 16 bytes into a buffer of its own', async (_name, answer) => {
    installFakeFetch(answer);
    const body = await store.downloadTransferCipher('transfers', 'user-1/o.enc');
    expect(body).toEqual(object);
    expect(body.byteOffset).toBe(16);
    expect(body.buffer.byteLength).toBe(16 + object.length);
  });

  it('a declared length far beyond the largest object sets aside no more than that object, and the body still comes whole', async () => {
    installFakeFetch(() => new Response(inPieces([10]), { status: 200, headers: { 'Content-Length': String(2 ** 40) } }));
    const body = await store.downloadTransferCipher('transfers', 'user-1/o.enc');
    expect(body).toEqual(object.subarray(0, 10));
    expect(body.buffer.byteLength).toBe(16 + 10);
  });

  it('pieces that wait in the stream are read a slice per task: what the page queued meanwhile runs before the body is whole', async () => {
    let done = false;
    let ranBefore: boolean | null = null;
    const read = store.readBodyWithRoom(new Response(inPieces([2_000, 2_000, 2_000, 2_000, 2_000]), { status: 200 }), 4_000).then((body) => {
      done = true;
      return body;
    });
    await new Promise<void>((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        ranBefore = !done;
        resolve();
      };
      channel.port2.postMessage(null);
    });
    expect(await read).toEqual(object);
    expect(ranBefore).toBe(true);
  });

  it('an empty download is an empty view with its 16 bytes of room', async () => {
    installFakeFetch(() => new Response(null, { status: 200 }));
    const body = await store.downloadTransferCipher('transfers', 'user-1/o.enc');
    expect(body).toHaveLength(0);
    expect(body.buffer.byteLength).toBe(16);
  });
});

/**
 * The program's side of `plugin:http|fetch_bytes` on the fake bridge's byte
 * channel: each call recorded as the request it asks for, answered by
 * `answer` (status and body, made into the head and body the program
 * gives) or refused with a text (no answer).
 */
function installProgramFetch(answer: (request: SentRequest & { timeoutMs: number }) => { status: number; body?: Uint8Array | string } | string) {
  const requests: (SentRequest & { timeoutMs: number; given: Uint8Array | null })[] = [];
  bridge.useByteChannel((path, method, body) => {
    const prefix = '/__zorvu_ipc__/plugin:http%7Cfetch_bytes?args=';
    if (!path.startsWith(prefix) || method !== 'POST') return { status: 404, body: `unexpected ${method} ${path}` };
    const args = JSON.parse(decodeURIComponent(path.slice(prefix.length))) as { url: string; method: string; headers: [string, string][]; timeoutMs: number };
    const headers = Object.fromEntries(args.headers.map(([name, value]) => [name.toLowerCase(), value]));
    const bytes = body ?? new Uint8Array(0);
    const sent = { method: args.method, url: new URL(args.url), headers, body: bytes, text: new TextDecoder().decode(bytes), timeoutMs: args.timeoutMs, given: body };
    requests.push(sent);
    const answered = answer(sent);
    if (typeof answered === 'string') return { status: 500, body: answered };
    const content = typeof answered.body === 'string' ? new TextEncoder().encode(answered.body) : (answered.body ?? new Uint8Array(0));
    const out = new Uint8Array(16 + content.length);
    new DataView(out.buffer).setUint32(0, answered.status, true);
    out.set(content, 16);
    return { status: 200, body: out };
  });
  const fetch = installFakeFetch(() => {
    throw new TypeError('the web view was asked');
  });
  return { requests, fetch };
}

describe('through the program, where the shell has a byte channel', () => {
  it.each(OPERATIONS)('%s: the same signed request, with the time limit, and the web view is not asked', async (_name, method, run) => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2025-03-04T05:06:07.890Z') });
    const program = installProgramFetch(() => ({ status: 200 }));
    await run();
    const [request] = program.requests;
    expect(request.method).toBe(method);
    expect(request.url.href).toMatch(new RegExp(`^${ENDPOINT}/`));
    expect(request.headers['x-amz-content-sha256']).toBe('UNSIGNED-PAYLOAD');
    expect(request.headers.authorization).toBe(referenceAuthorization(request));
    expect(request.timeoutMs).toBe(store.OBJECT_REQUEST_TIMEOUT_MS);
    expect(program.fetch.requests).toEqual([]);
  });

  it('an upload hands over the very bytes it was given; a download lies in the answer\'s buffer behind its head', async () => {
    const object = Uint8Array.from({ length: 5_000 }, (_, i) => (i * 7) & 0xff);
    const program = installProgramFetch((r) => (r.method === 'PUT' ? { status: 200 } : { status: 200, body: object }));
    await store.uploadTransferCipher('transfers', 'user-1/o.enc', object);
    expect(program.requests[0].given).toBe(object);
    expect(program.requests[0].headers['content-type']).toBe('application/octet-stream');
    const body = await store.downloadTransferCipher('transfers', 'user-1/o.enc');
    expect(body).toEqual(object);
    expect(body.byteOffset).toBe(16);
    expect(body.buffer.byteLength).toBe(16 + object.length);
    expect(program.requests[1].given).toBeNull();
  });

  it('answers are read as over fetch: a refusal\'s body as received, a missing object deleted, retries on 503 and 429', async () => {
    const xml = '<?xml version="1.0"?>\n<Error><Code>AccessDenied</Code></Error>\n';
    installProgramFetch((r) => (r.method === 'DELETE' ? { status: 404 } : { status: 403, body: xml }));
    await expect(store.deleteTransferCipher('transfers', 'u/gone.enc')).resolves.toBeUndefined();
    expect(((await store.downloadTransferCipher('transfers', 'u/x.enc').catch((e: Error) => e)) as Error).message).toBe(xml);
    expect(((await store.uploadTransferCipher('transfers', 'u/x.enc', new Uint8Array(1)).catch((e: Error) => e)) as Error).message).toBe(xml);

    installProgramFetch(() => ({ status: 400, body: ' \n' }));
    await expect(store.downloadTransferCipher('transfers', 'u/x.enc')).rejects.toThrow('Storage download failed (HTTP 400).');

    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    fastTimers();
    const statuses = [503, 429, 200];
    const program = installProgramFetch(() => ({ status: statuses.shift()!, body: 'x' }));
    await expect(store.downloadTransferCipher('transfers', 'u/x.enc')).resolves.toEqual(new TextEncoder().encode('x'));
    expect(program.requests).toHaveLength(3);
  });

  it('a request the program got no answer to fails as a network failure and is not retried', async () => {
    const program = installProgramFetch(() => 'connection refused');
    const failure = await store.downloadTransferCipher('transfers', 'u/x.enc').catch((e: Error) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe('Failed to fetch (connection refused)');
    expect(program.requests).toHaveLength(1);
  });
});

describe('object URLs', () => {
  it.each([
    ['a plain path', ENDPOINT, 'transfers', 'user-1/5f0c.enc', `${ENDPOINT}/transfers/user-1/5f0c.enc`],
    ['an endpoint ending in "/"', `${ENDPOINT}/`, 'transfers', 'u/x.enc', `${ENDPOINT}/transfers/u/x.enc`],
    ['an endpoint ending in "//"', `${ENDPOINT}//`, 'transfers', 'u/x.enc', `${ENDPOINT}//transfers/u/x.enc`],
    ['a space and an umlaut', ENDPOINT, 'transfers', 'u/a b/ü.enc', `${ENDPOINT}/transfers/u/a%20b/%C3%BC.enc`],
    ['percent signs', ENDPOINT, 'transfers', 'u/%2e%2e/x', `${ENDPOINT}/transfers/u/%252e%252e/x`],
    ['the characters kept as they are', ENDPOINT, 'transfers', "u/-_.!~*'()", `${ENDPOINT}/transfers/u/-_.!~*'()`],
    ['"+", "?" and "#"', ENDPOINT, 'transfers', 'u/a+b?c#d', `${ENDPOINT}/transfers/u/a%2Bb%3Fc%23d`],
  ])('%s', async (_name, endpoint, bucket, path, expected) => {
    await openWindow({ endpoint });
    const fetch = installFakeFetch(ok);
    await store.deleteTransferCipher(bucket, path);
    expect(fetch.requests[0].url.href).toBe(expected);
  });

  it('objectUrl inserts the endpoint and bucket unchanged', () => {
    expect(store.objectUrl('https://s.example/s3', 'transfers', 'u/ä')).toBe('https://s.example/s3/transfers/u/%C3%A4');
  });
});

describe('buckets and object paths', () => {
  it('refuses a bucket but the two transfer buckets before any setting is read', async () => {
    await openWindow({ endpoint: '', region: '', credentials: '' });
    const fetch = installFakeFetch(ok);
    for (const run of [
      () => store.uploadTransferCipher('Transfers', 'u/x.enc', new Uint8Array(1)),
      () => store.downloadTransferCipher('avatars', 'u/x.enc'),
      () => store.deleteTransferCipher('transfers ', 'u/x.enc'),
    ]) {
      await expect(run()).rejects.toThrow('Unsupported storage bucket for this transfer.');
    }
    expect(fetch.requests).toEqual([]);
    expect(credentialReads()).toBe(0);
    expect(['transfers', 'transfer-blobs', 'Transfers', 'transfers2'].map(store.isAllowedBucket)).toEqual([true, true, false, false]);
  });

  it.each([
    ['U/x.enc', null],
    ['U/sub/x.enc', null],
    ['U/%2e%2e/x.enc', null],
    ['Ux/y.enc', 'Storage object is not in your account scope.'],
    ['V/x.enc', 'Storage object is not in your account scope.'],
    ['U', 'Storage object is not in your account scope.'],
    ['', 'Storage object is not in your account scope.'],
    ['U/../V/x.enc', 'Invalid storage object path.'],
    ['U/a..b.enc', 'Invalid storage object path.'],
    ['/U/x.enc', 'Invalid storage object path.'],
    ['U\\x.enc', 'Invalid storage object path.'],
  ])('with the user id U, %j: %s', (path, error) => {
    const check = () => store.assertObjectPathInScope(path, 'U');
    if (error === null) expect(check).not.toThrow();
    else expect(check).toThrow(error);
  });
});

describe('answers', () => {
  it('a missing object deletes fine; a 403 whose body is an XML error document fails with that XML text', async () => {
    const xml = '<?xml version="1.0"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>\n';
    installFakeFetch((r) => (r.method === 'DELETE' ? new Response(null, { status: 404 }) : new Response(xml, { status: 403 })));
    await expect(store.deleteTransferCipher('transfers', 'u/gone.enc')).resolves.toBeUndefined();
    expect(((await store.downloadTransferCipher('transfers', 'u/x.enc').catch((e: Error) => e)) as Error).message).toBe(xml);
    expect(((await store.uploadTransferCipher('transfers', 'u/x.enc', new Uint8Array(1)).catch((e: Error) => e)) as Error).message).toBe(xml);
  });

  const errorDocument = (code: string, message: string) =>
    `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message><Resource>/transfers/u/x.enc</Resource><RequestId>4442587FB7D0A2F9</RequestId></Error>`;
  const download = () => store.downloadTransferCipher('transfers', 'u/x.enc');
  const upload = () => store.uploadTransferCipher('transfers', 'u/x.enc', new Uint8Array(1));
  const remove = () => store.deleteTransferCipher('transfers', 'u/x.enc');

  // Whatever the body holds, it is the message, byte for byte: nothing parsed, trimmed or replaced.
  it.each([
    ['a key that is gone', download, 404, errorDocument('NoSuchKey', 'The specified key does not exist.')],
    ['a wrong secret', upload, 403, errorDocument('SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.')],
    ['a refused delete', remove, 403, errorDocument('AccessDenied', 'Access Denied')],
    ['white space before the prolog and after the document', download, 404, ` \n${errorDocument('NoSuchKey', 'gone')}\n`],
    ['an HTML page', download, 403, '<html><body><h1>403 Forbidden</h1></body></html>'],
    ['an error document cut short', download, 404, '<?xml version="1.0"?><Error><Code>NoSuchKey</Code><Mess'],
    ['a plain text refusal', upload, 400, 'bucket quota exceeded'],
  ])('%s fails with the body as received', async (_name, run, status, body) => {
    installFakeFetch(() => new Response(body, { status }));
    const failure = (await run().catch((e: Error) => e)) as Error;
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe(body);
  });

  it.each([
    ['upload', () => store.uploadTransferCipher('transfers', 'u/x.enc', new Uint8Array(1)), 'Storage upload failed (HTTP 400).'],
    ['download', () => store.downloadTransferCipher('transfers', 'u/x.enc'), 'Storage download failed (HTTP 400).'],
    ['delete', () => store.deleteTransferCipher('transfers', 'u/x.enc'), 'Storage delete failed (HTTP 400).'],
  ])('%s with a blank refusal names the status', async (_name, run, message) => {
    installFakeFetch(() => new Response(' \n\t', { status: 400 }));
    await expect(run()).rejects.toThrow(message);
  });

  it('a request without an answer fails as a network failure and is not retried', async () => {
    const fetch = installFakeFetch(() => {
      throw new TypeError('Load failed');
    });
    await expect(store.downloadTransferCipher('transfers', 'u/x.enc')).rejects.toThrow(/Failed to fetch/);
    expect(fetch.requests).toHaveLength(1);
  });
});

describe('retries', () => {
  it('asks a server that answers 503 eleven times, each signed anew, with waits below 50 ms × 2^n', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.999);
    const timers = fastTimers();
    const fetch = installFakeFetch(() => new Response('', { status: 503 }));
    await expect(store.downloadTransferCipher('transfers', 'u/x.enc')).rejects.toThrow('Storage download failed (HTTP 503).');
    expect(fetch.requests).toHaveLength(11);
    const waits = timers.waits();
    expect(waits).toHaveLength(10);
    waits.forEach((ms, n) => {
      expect(ms).toBeLessThan(50 * 2 ** n);
      expect(ms).toBeGreaterThan(49.9 * 2 ** n);
    });
    expect(fetch.requests.every((r) => r.headers.authorization === referenceAuthorization(r))).toBe(true);
  });

  it.each([
    ['429 then 200', [429, 200], 2, null],
    ['500, 502 then 204', [500, 502, 204], 3, null],
    ['404 at once', [404], 1, 'Storage download failed (HTTP 404).'],
    ['403 at once', [403], 1, 'Storage download failed (HTTP 403).'],
  ])('%s', async (_name, statuses, attempts, error) => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const timers = fastTimers();
    let next = 0;
    const fetch = installFakeFetch(() => new Response(null, { status: statuses[next++] }));
    const download = store.downloadTransferCipher('transfers', 'u/x.enc');
    if (error) await expect(download).rejects.toThrow(error);
    else await expect(download).resolves.toEqual(new Uint8Array(0));
    expect(fetch.requests).toHaveLength(attempts);
    expect(timers.waits()).toEqual([25, 50].slice(0, attempts - 1));
  });
});

describe('settings', () => {
  it('reads the credentials file once per window and keeps the client', async () => {
    const fetch = installFakeFetch(ok);
    await store.deleteTransferCipher('transfers', 'u/a.enc');
    await store.deleteTransferCipher('transfers', 'u/b.enc');
    await Promise.all([store.getStorageClient(), store.getStorageClient()]);
    expect(credentialReads()).toBe(1);
    expect(fetch.requests).toHaveLength(2);
    const client = await store.getStorageClient();
    expect(client.endpoint).toBe(ENDPOINT);
  });

  it.each([
    ['a blank endpoint', { endpoint: ' ' }, 'VITE_BUCKET_ENDPOINT is not set'],
    ['a blank region', { region: '' }, 'VITE_BUCKET_REGION is not set'],
    ['no credentials file', { credentials: () => { throw 'failed to open /home/u/.config/dev.zorvu.desktop/bucket-credentials.env: No such file or directory'; } }, 'VITE_BUCKET_ACCESS_KEY is not set'],
    ['a credentials file that cannot be read', { credentials: () => { throw 'failed to open /home/u/.config/dev.zorvu.desktop/bucket-credentials.env: Permission denied'; } }, 'VITE_BUCKET_ACCESS_KEY is not set'],
    ['a file without the secret', { credentials: `# bucket\nVITE_BUCKET_ACCESS_KEY=${ACCESS_KEY}\n` }, 'VITE_BUCKET_SECRET_KEY is not set'],
    ['a blank access key', { credentials: `VITE_BUCKET_ACCESS_KEY=  \nVITE_BUCKET_SECRET_KEY=${SECRET_KEY}` }, 'VITE_BUCKET_ACCESS_KEY is not set'],
  ])('%s fails the first operation with the setting named, sending nothing; the next one reads again', async (_name, settings, message) => {
    await openWindow(settings);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fetch = installFakeFetch(ok);
    const failure = store.downloadTransferCipher('transfers', 'u/x.enc');
    await expect(failure).rejects.toThrow(message);
    const text = ((await failure.catch((e: Error) => e)) as Error).message;
    expect(text).toBe(message);
    expect(fetch.requests).toEqual([]);

    installObjectStoreSettings(bridge);
    await expect(store.deleteTransferCipher('transfers', 'u/x.enc')).resolves.toBeUndefined();
    expect(fetch.requests).toHaveLength(1);
  });

  it('takes trimmed values, CRLF lines and comments in the credentials file', async () => {
    await openWindow({ credentials: `# written by the backend\r\n  VITE_BUCKET_ACCESS_KEY = ${ACCESS_KEY} \r\n\r\nVITE_BUCKET_SECRET_KEY=${SECRET_KEY}\r\n`, region: ` ${REGION}\n` });
    await expect(store.storageConfig()).resolves.toEqual({ endpoint: ENDPOINT, region: REGION, accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY });
    expect(CREDENTIALS_FILE).toContain(ACCESS_KEY);
  });

  it('never writes the credentials to the console', async () => {
    const logs = [vi.spyOn(console, 'log'), vi.spyOn(console, 'warn'), vi.spyOn(console, 'error'), vi.spyOn(console, 'info')];
    installFakeFetch(() => new Response('', { status: 500 }));
    vi.spyOn(Math, 'random').mockReturnValue(0);
    await store.uploadTransferCipher('transfers', 'u/x.enc', new Uint8Array(1)).catch(() => undefined);
    for (const log of logs) {
      for (const call of log.mock.calls) expect(JSON.stringify(call)).not.toMatch(new RegExp(`${ACCESS_KEY}|${SECRET_KEY}`));
    }
  });
});
