// Sending one transfer against a fake web service and object store: the
// records posted per target, byte for byte, the one upload of a file, the
// error lines gathered per device and what happens to the object then.

import nacl from 'tweetnacl';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../../src/codec';
import { installFakeBridge } from '../fake-bridge';
import { device, FakeServices, installObjectStoreSettings, json, useStandardHeaders, WEB_ORIGIN } from './fixtures';

type Send = typeof import('../../src/transfer/send-transfer');
type Envelope = typeof import('../../src/transfer/envelope');
type Cipher = typeof import('../../src/transfer/file-cipher');
let send: Send;
let envelope: Envelope;
let cipher: Cipher;
let services: FakeServices;

const SENDER = nacl.box.keyPair();
const receivers = { laptop: nacl.box.keyPair(), phone: nacl.box.keyPair(), tablet: nacl.box.keyPair() };
const SESSION = { access_token: 'access-1', refresh_token: 'refresh-1', user: { id: 'user-1', email: 'ada@example.org' } };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(async () => {
  vi.resetModules();
  send = await import('../../src/transfer/send-transfer');
  envelope = await import('../../src/transfer/envelope');
  cipher = await import('../../src/transfer/file-cipher');
  installObjectStoreSettings(installFakeBridge('send'));
  useStandardHeaders();
  services = new FakeServices().install();
});

const keyOf = (pair: nacl.BoxKeyPair) => bytesToBase64(pair.publicKey);
const targets = () => [
  device('d-laptop', 'Laptop', keyOf(receivers.laptop)),
  device('d-phone', 'Phone', keyOf(receivers.phone), { type: 'mobile' }),
  device('d-tablet', 'Tablet', keyOf(receivers.tablet)),
];

function plan(content: import('../../src/transfer/send-transfer').SendContent, list = targets()) {
  return { session: SESSION, origin: WEB_ORIGIN, senderDeviceId: 'd-me', targets: list, secretKey: SENDER.secretKey, publicKey: SENDER.publicKey, content };
}

const failureOf = (promise: Promise<unknown>) => promise.then(() => null, (err: Error) => err.message);

/** Opens a posted envelope with the receiver's secret key. */
const openFor = (body: Record<string, unknown>, pair: nacl.BoxKeyPair) =>
  envelope.openTransferEnvelope(body.encrypted_payload as string, pair.secretKey);

describe('small helpers', () => {
  it.each([
    ['photo.png', 'image/png'],
    ['A.JPG', 'image/jpeg'],
    ['b.jpeg', 'image/jpeg'],
    ['c.gif', 'image/gif'],
    ['d.webp', 'image/webp'],
    ['e.HEIC', 'image/heic'],
    ['report.PDF', 'application/pdf'],
    ['notes.txt', 'text/plain'],
    ['all.zip', 'application/zip'],
    ['archive.tar.gz', 'application/octet-stream'],
    ['picture.bmp', 'application/octet-stream'],
    ['png', 'application/octet-stream'],
    ['Image', 'application/octet-stream'],
  ])('mimeTypeForName(%j) is %s', (name, type) => {
    expect(send.mimeTypeForName(name)).toBe(type);
  });

  it.each([
    [null, ''],
    [undefined, ''],
    ['text', 'text'],
    ['', ''],
    [12, '12'],
    [false, 'false'],
    [{ b: 1, a: [1, 'x'] }, '{"b":1,"a":[1,"x"]}'],
  ])('stringifyUnknown(%j) is %j', (value, text) => {
    expect(send.stringifyUnknown(value)).toBe(text);
  });

  const html = `  <html>${'x'.repeat(2000)}</html>`;
  it.each([
    ['an error code', { error: 'invalid_receiver_device' }, '{"error":"invalid_receiver_device"}', 403, 'invalid_receiver_device'],
    ['an empty error code', { error: '' }, '{"error":""}', 400, ''],
    ['invalid_body with a message', { error: 'invalid_body', message: 'file_size must be an integer' }, '…', 400, 'invalid_body: file_size must be an integer'],
    ['invalid_body with an object message', { error: 'invalid_body', message: { field: 'file_size', ok: false } }, '…', 400, 'invalid_body: {"field":"file_size","ok":false}'],
    ['invalid_body without a message', { error: 'invalid_body' }, '…', 400, 'invalid_body'],
    ['invalid_body with an empty message', { error: 'invalid_body', message: '' }, '…', 400, 'invalid_body'],
    ['a message without invalid_body', { error: 'forbidden', message: 'no' }, '…', 403, 'forbidden'],
    ['a numeric error', { error: 42 }, `{"error":42,"pad":"${'p'.repeat(500)}"}`, 500, `{"error":42,"pad":"${'p'.repeat(500)}"}`.slice(0, 400)],
    ['an empty body', {}, '', 502, 'HTTP 502'],
    ['a blank body', {}, ' \n\t', 503, 'HTTP 503'],
    ['an HTML page', {}, html, 500, html.slice(0, 400)],
  ])('transferPostError: %s', (_name, body, text, status, expected) => {
    expect(send.transferPostError(body, text, status)).toBe(expected);
  });
});

describe('a text or link send', () => {
  it('posts one six-key record per target, in target order, with one batch id', async () => {
    await send.sendTransfer(plan({ kind: 'text', body: '  Grüße €\n' }));
    expect(services.posted.map((b) => b.receiver_device_id)).toEqual(['d-laptop', 'd-phone', 'd-tablet']);
    const batch = services.posted[0].send_batch_id as string;
    expect(batch).toMatch(UUID);
    services.postedText.forEach((text, i) => {
      const body = services.posted[i];
      expect(text).toBe(
        `{"receiver_device_id":"${body.receiver_device_id}","sender_device_id":"d-me","transfer_type":"text",` +
          `"encrypted_payload":${JSON.stringify(body.encrypted_payload)},"file_size":11,"send_batch_id":"${batch}"}`,
      );
    });
    // Each envelope opens only for its own receiver, to the trimmed text.
    const pairs = [receivers.laptop, receivers.phone, receivers.tablet];
    services.posted.forEach((body, i) => {
      const opened = openFor(body, pairs[i]);
      expect(opened.plaintext).toEqual({ kind: 'text', body: 'Grüße €' });
      expect(opened.senderPublicKey).toEqual(SENDER.publicKey);
      expect(() => openFor(body, pairs[(i + 1) % 3])).toThrow('transfer_decrypt_failed');
    });
    const requests = services.fetch.to('POST /api/transfers');
    expect(requests.map((r) => [r.headers.authorization, r.headers['content-type']])).toEqual(
      Array(3).fill(['Bearer access-1', 'application/json']),
    );
    expect(services.objectRequests()).toEqual([]);
  });

  it('a link keeps its kind; each send draws a new batch id', async () => {
    await send.sendTransfer(plan({ kind: 'link', body: ' https://example.org/a b ' }, targets().slice(0, 1)));
    await send.sendTransfer(plan({ kind: 'link', body: 'https://example.org/' }, targets().slice(0, 1)));
    expect(services.posted.map((b) => b.transfer_type)).toEqual(['link', 'link']);
    expect(services.posted[0].file_size).toBe(23);
    expect(services.posted[0].send_batch_id).not.toBe(services.posted[1].send_batch_id);
    expect(openFor(services.posted[0], receivers.laptop).plaintext).toEqual({ kind: 'link', body: 'https://example.org/a b' });
  });

  it('gathers one line per failed target, goes on with the rest, and deletes nothing', async () => {
    services.onPost = (body) =>
      body.receiver_device_id === 'd-tablet' ? json({ error: 'invalid_body', message: 'too long' }, 400) : json({}, 201);
    const list = [device('d-old', 'Old PC', 'zorvu-desktop:abc'), ...targets(), device('d-none', 'Web', null)];
    const message = await failureOf(send.sendTransfer(plan({ kind: 'text', body: 'hi' }, list)));
    expect(message).toBe(
      [
        'Old PC: ask them to update the app and sign in once so they can receive encrypted transfers.',
        'Tablet: invalid_body: too long',
        'Web: ask them to update the app and sign in once so they can receive encrypted transfers.',
      ].join('\n'),
    );
    expect(services.posted.map((b) => b.receiver_device_id)).toEqual(['d-laptop', 'd-phone', 'd-tablet']);
    expect(services.objectRequests()).toEqual([]);
  });

  it('a refused token is one line like any other refusal, with no second attempt', async () => {
    services.onPost = () => json({ error: 'unauthorized' }, 401);
    expect(await failureOf(send.sendTransfer(plan({ kind: 'text', body: 'hi' }, targets().slice(0, 1))))).toBe('Laptop: unauthorized');
    expect(services.posted).toHaveLength(1);
  });

  it('a sealing failure names the device and the failure', async () => {
    const broken = { ...plan({ kind: 'text', body: 'hi' }, targets().slice(0, 2)), secretKey: new Uint8Array(31) };
    expect(await failureOf(send.sendTransfer(broken))).toBe('Laptop: bad secret key size\nPhone: bad secret key size');
    expect(services.posted).toEqual([]);
  });
});

describe('an image or file send', () => {
  const bytes = Uint8Array.from({ length: 1000 }, (_, i) => (i * 13) & 0xff);

  it('uploads once, then posts one eight-key record per target sharing batch, path and size', async () => {
    await send.sendTransfer(plan({ kind: 'file', bytes, name: '  Report Q1.PDF ' }));
    const [put] = services.objectRequests();
    expect(services.objectRequests()).toHaveLength(1);
    const objectPath = put.replace(/^PUT transfers\//, '');
    expect(objectPath).toMatch(new RegExp(`^user-1/${UUID.source.slice(1, -1)}\\.enc$`));
    // The upload comes before the first record.
    const order = services.fetch.requests.map((r) => r.method);
    expect(order).toEqual(['PUT', 'POST', 'POST', 'POST']);

    const batch = services.posted[0].send_batch_id as string;
    expect(batch).toMatch(UUID);
    expect(objectPath).not.toContain(batch);
    services.postedText.forEach((text, i) => {
      const body = services.posted[i];
      expect(text).toBe(
        `{"receiver_device_id":"${body.receiver_device_id}","sender_device_id":"d-me","transfer_type":"file",` +
          `"encrypted_payload":${JSON.stringify(body.encrypted_payload)},"file_name":"Report Q1.PDF",` +
          `"send_batch_id":"${batch}","storage_path":"${objectPath}","file_size":1016}`,
      );
    });

    // Every receiver finds the key of the one object in its envelope.
    const stored = services.objects.get(`transfers/${objectPath}`)!;
    expect(stored).toHaveLength(1016);
    for (const [i, pair] of [receivers.laptop, receivers.phone, receivers.tablet].entries()) {
      const { plaintext } = openFor(services.posted[i], pair);
      expect(Object.keys(plaintext)).toEqual(['kind', 'bucket', 'objectPath', 'name', 'mimeType', 'fileKeyB64', 'fileNonceB64']);
      expect(plaintext).toMatchObject({ kind: 'file', bucket: 'transfers', objectPath, name: 'Report Q1.PDF', mimeType: 'application/pdf' });
      if (plaintext.kind !== 'file') throw new Error('not a file');
      await expect(cipher.decryptFileBytes(stored, base64ToBytes(plaintext.fileKeyB64), base64ToBytes(plaintext.fileNonceB64))).resolves.toEqual(bytes);
    }
  });

  it('an image with a blank name is sent as "Image" of an unknown type; a file as "File"', async () => {
    await send.sendTransfer(plan({ kind: 'image', bytes, name: ' \u00a0' }, targets().slice(0, 1)));
    await send.sendTransfer(plan({ kind: 'file', bytes, name: '' }, targets().slice(0, 1)));
    expect(services.posted.map((b) => [b.transfer_type, b.file_name])).toEqual([
      ['image', 'Image'],
      ['file', 'File'],
    ]);
    expect(openFor(services.posted[0], receivers.laptop).plaintext).toMatchObject({ kind: 'image', name: 'Image', mimeType: 'application/octet-stream' });
    // Two sends, two objects.
    expect(services.objects.size).toBe(2);
  });

  it.each([
    ['no bytes', null],
    ['empty bytes', new Uint8Array(0)],
  ])('%s fail with missing_file_bytes before anything is sent', async (_name, none) => {
    expect(await failureOf(send.sendTransfer(plan({ kind: 'image', bytes: none, name: 'a.png' })))).toBe('missing_file_bytes');
    expect(services.fetch.requests).toEqual([]);
  });

  it('a failed upload ends the send with the object store message, before any record', async () => {
    services.onObject = () => new Response('<Error><Code>AccessDenied</Code></Error>', { status: 403 });
    expect(await failureOf(send.sendTransfer(plan({ kind: 'file', bytes, name: 'a.bin' })))).toBe('<Error><Code>AccessDenied</Code></Error>');
    expect(services.posted).toEqual([]);
    expect(services.objectRequests().filter((r) => r.startsWith('DELETE'))).toEqual([]);
  });

  it('only targets without a usable key: uploaded, then removed in the background, one line each', async () => {
    const list = [device('a', 'Old PC', 'ab'.repeat(32)), device('b', 'Web', '')];
    const message = await failureOf(send.sendTransfer(plan({ kind: 'file', bytes, name: 'a.bin' }, list)));
    expect(message?.split('\n')).toEqual([
      'Old PC: ask them to update the app and sign in once so they can receive encrypted transfers.',
      'Web: ask them to update the app and sign in once so they can receive encrypted transfers.',
    ]);
    expect(services.posted).toEqual([]);
    await vi.waitFor(() => expect(services.objectRequests().map((r) => r.split(' ')[0])).toEqual(['PUT', 'DELETE']));
    expect(services.objects.size).toBe(0);
  });

  it('keeps the object while a created record points to it', async () => {
    const list = [device('a', 'Old PC', 'zorvu-desktop:x'), ...targets().slice(0, 1)];
    const message = await failureOf(send.sendTransfer(plan({ kind: 'file', bytes, name: 'a.bin' }, list)));
    expect(message).toBe('Old PC: ask them to update the app and sign in once so they can receive encrypted transfers.');
    expect(services.posted.map((b) => b.receiver_device_id)).toEqual(['d-laptop']);
    expect(services.objectRequests().map((r) => r.split(' ')[0])).toEqual(['PUT']);
    expect(services.objects.size).toBe(1);
  });

  it('every record refused: the object is removed; a failed removal is only logged', async () => {
    services.onPost = () => new Response('', { status: 500 });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    services.onObject = (r) => (r.method === 'DELETE' ? new Response('', { status: 403 }) : undefined);
    const message = await failureOf(send.sendTransfer(plan({ kind: 'file', bytes, name: 'a.bin' }, targets().slice(0, 2))));
    expect(message).toBe('Laptop: HTTP 500\nPhone: HTTP 500');
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('[SendWindow] deleteTransferCipher:', expect.objectContaining({ message: 'Storage delete failed (HTTP 403).' })));
  });

  it('a request without an answer ends the loop with that failure alone and removes nothing', async () => {
    let posts = 0;
    services.onPost = (body) => {
      posts += 1;
      if (body.receiver_device_id === 'd-phone') throw new TypeError('Load failed');
      return json({}, 201);
    };
    const list = [device('a', 'Old PC', ''), ...targets()];
    const message = await failureOf(send.sendTransfer(plan({ kind: 'file', bytes, name: 'a.bin' }, list)));
    expect(message).toMatch(/^Failed to fetch/);
    expect(message).not.toContain('Old PC');
    expect(posts).toBe(2);
    expect(services.objectRequests().map((r) => r.split(' ')[0])).toEqual(['PUT']);
  });
});
