// The transfer envelope and the file cipher: the NaCl vectors, the envelope's
// exact format, and every way an envelope or a file fails to open.

import nacl from 'tweetnacl';
import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../../src/codec';
import {
  decodeTransferPublicKey,
  openTransferEnvelope,
  publicKeyNotE2ECapable,
  sealTransferEnvelope,
  validateTransferPlaintext,
  type TransferPlaintext,
} from '../../src/transfer/envelope';
import { decryptFileBytes } from '../../src/transfer/file-cipher';
import { sealedFile } from './fixtures';

const hex = (text: string) => Uint8Array.from(text.replace(/\s/g, '').match(/../g)!.map((h) => parseInt(h, 16)));

// The worked crypto_box example of NaCl: Alice boxes a message for Bob. The
// secretbox vector is the same message under the pair's precomputed key.
const ALICE_SK = hex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a');
const ALICE_PK = hex('8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a');
const BOB_SK = hex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb');
const BOB_PK = hex('de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f');
const SHARED_KEY = hex('1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389');
const NONCE = hex('69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37');
const MESSAGE = hex(`be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffc
  e5ecbaaf33bd751a1ac728d45e6c61296cdc3c01233561f41db66cce314adb31
  0e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a024a838f21af1fde
  048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f937763848645e0705`);
const BOXED = hex(`f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce
  48332ea7164d96a4476fb8c531a1186ac0dfc17c98dce87b4da7f011ec48c972
  71d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8ab932164548e526ae
  90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b3
  7973f622a43d14a6599b1f654cb45a74e355a5`);

const TEXT: TransferPlaintext = { kind: 'text', body: 'Grüße <b>&</b> 🚀' };
const FILE: TransferPlaintext = {
  kind: 'file',
  bucket: 'transfers',
  objectPath: 'user-1/0b5c3a0e-3f8c-4f55-9d7e-7a1c3d4e5f60.enc',
  name: 'report.pdf',
  mimeType: 'application/pdf',
  fileKeyB64: bytesToBase64(new Uint8Array(32).fill(1)),
  fileNonceB64: bytesToBase64(new Uint8Array(24).fill(2)),
};

const bob = () => ({ publicKeyB64: bytesToBase64(BOB_PK), secretKey: BOB_SK });

/** An envelope from Alice to Bob with the given members in place of the sealed ones. */
function envelopeWith(members: Record<string, unknown>): string {
  const sealed = JSON.parse(sealTransferEnvelope(TEXT, bob().publicKeyB64, ALICE_SK, ALICE_PK));
  return JSON.stringify({ ...sealed, ...members });
}

/** Seals any bytes from Alice to Bob, as a foreign sender could. */
function boxedEnvelope(plainBytes: Uint8Array): string {
  const nonce = nacl.randomBytes(24);
  return JSON.stringify({
    v: 1,
    alg: 'nacl-box',
    nonce: bytesToBase64(nonce),
    ciphertext: bytesToBase64(nacl.box(plainBytes, nonce, BOB_PK, ALICE_SK)),
    senderPublicKey: bytesToBase64(ALICE_PK),
  });
}

describe('the NaCl primitives', () => {
  it('match the published vectors for keys, box and secretbox', () => {
    expect(nacl.box.keyPair.fromSecretKey(ALICE_SK).publicKey).toEqual(ALICE_PK);
    expect(nacl.box.keyPair.fromSecretKey(BOB_SK).publicKey).toEqual(BOB_PK);
    expect(nacl.box(MESSAGE, NONCE, BOB_PK, ALICE_SK)).toEqual(BOXED);
    expect(nacl.box.open(BOXED, NONCE, ALICE_PK, BOB_SK)).toEqual(MESSAGE);
    expect(nacl.secretbox(MESSAGE, NONCE, SHARED_KEY)).toEqual(BOXED);
  });

  it('the file cipher opens the published secretbox vector', async () => {
    await expect(decryptFileBytes(BOXED, SHARED_KEY, NONCE)).resolves.toEqual(MESSAGE);
  });
});

describe('publicKeyNotE2ECapable', () => {
  const key32 = bytesToBase64(new Uint8Array(32).fill(9));
  it.each([
    ['base64 of 32 bytes', key32, false],
    ['with white space and a line break around it', ` \n${key32}\t\r\n`, false],
    ['without its final "="', key32.slice(0, 43), false],
    ['empty', '', true],
    ['blank', ' \u00a0\n', true],
    ['a legacy key', 'zorvu-desktop:' + key32, true],
    ['64 lower-case hex digits', 'ab'.repeat(32), true],
    ['64 upper-case hex digits', 'AB'.repeat(32), true],
    ['base64 of 31 bytes', bytesToBase64(new Uint8Array(31)), true],
    ['base64 of 33 bytes', bytesToBase64(new Uint8Array(33)), true],
    ['the URL-safe alphabet', key32.replace(/^./, '-'), true],
    ['with "_"', key32.replace(/^./, '_'), true],
    ['not base64', 'not a key!', true],
  ])('%s: %s', (_name, key, notCapable) => {
    expect(publicKeyNotE2ECapable(key)).toBe(notCapable);
  });

  it('decodeTransferPublicKey takes 32 bytes only', () => {
    expect(decodeTransferPublicKey(key32)).toEqual(new Uint8Array(32).fill(9));
    expect(() => decodeTransferPublicKey(bytesToBase64(new Uint8Array(31)))).toThrow('invalid_transfer_public_key_length');
    expect(() => decodeTransferPublicKey('**')).toThrow('invalid_base64');
  });
});

describe('sealTransferEnvelope', () => {
  it.each([
    ['text', TEXT],
    ['file', FILE],
  ])('writes the compact envelope in its key order and opens back to the %s record', (_name, plaintext) => {
    const text = sealTransferEnvelope(plaintext, bob().publicKeyB64, ALICE_SK, ALICE_PK);
    const plainLength = new TextEncoder().encode(JSON.stringify(plaintext)).length;
    expect(text).toMatch(
      new RegExp(
        '^\\{"v":1,"alg":"nacl-box","nonce":"[A-Za-z0-9+/]{32}",' +
          `"ciphertext":"[A-Za-z0-9+/=]{${4 * Math.ceil((plainLength + 16) / 3)}}",` +
          `"senderPublicKey":"${bytesToBase64(ALICE_PK).replace(/[+/]/g, '\\$&')}"\\}$`,
      ),
    );
    const opened = openTransferEnvelope(text, BOB_SK);
    expect(opened.plaintext).toEqual(plaintext);
    expect(Object.keys(opened.plaintext)).toEqual(Object.keys(plaintext));
    expect(opened.senderPublicKey).toEqual(ALICE_PK);
  });

  it('seals the record itself, keys in its own order, as UTF-8', () => {
    const envelope = JSON.parse(sealTransferEnvelope(FILE, bob().publicKeyB64, ALICE_SK, ALICE_PK));
    const opened = nacl.box.open(base64ToBytes(envelope.ciphertext), base64ToBytes(envelope.nonce), ALICE_PK, BOB_SK)!;
    expect(new TextDecoder().decode(opened)).toBe(
      '{"kind":"file","bucket":"transfers","objectPath":"user-1/0b5c3a0e-3f8c-4f55-9d7e-7a1c3d4e5f60.enc",' +
        `"name":"report.pdf","mimeType":"application/pdf","fileKeyB64":"${FILE.kind === 'file' && FILE.fileKeyB64}",` +
        `"fileNonceB64":"${FILE.kind === 'file' && FILE.fileNonceB64}"}`,
    );
  });

  it('draws a fresh nonce every time', () => {
    const first = JSON.parse(sealTransferEnvelope(TEXT, bob().publicKeyB64, ALICE_SK, ALICE_PK));
    const second = JSON.parse(sealTransferEnvelope(TEXT, bob().publicKeyB64, ALICE_SK, ALICE_PK));
    expect(first.nonce).not.toBe(second.nonce);
    expect(first.ciphertext).not.toBe(second.ciphertext);
    for (const envelope of [first, second]) {
      expect(openTransferEnvelope(JSON.stringify(envelope), BOB_SK).plaintext).toEqual(TEXT);
    }
  });

  it('names the public key it is given as the sender, and refuses a receiver that cannot decrypt', () => {
    const other = nacl.box.keyPair().publicKey;
    expect(JSON.parse(sealTransferEnvelope(TEXT, bob().publicKeyB64, ALICE_SK, other)).senderPublicKey).toBe(bytesToBase64(other));
    for (const key of ['', 'zorvu-desktop:abc', 'ab'.repeat(32)]) {
      expect(() => sealTransferEnvelope(TEXT, key, ALICE_SK, ALICE_PK)).toThrow('receiver_public_key_not_capable_of_e2e');
    }
  });
});

describe('openTransferEnvelope refuses', () => {
  const encode = (text: string) => new TextEncoder().encode(text);
  it.each([
    ['text that is not JSON', () => '{"v":1,', 'transfer_payload_not_json'],
    ['a JSON array', () => '[1,"nacl-box"]', 'transfer_payload_unsupported_version'],
    ['null', () => 'null', 'transfer_payload_unsupported_version'],
    ['v as the string "1"', () => envelopeWith({ v: '1' }), 'transfer_payload_unsupported_version'],
    ['v 2', () => envelopeWith({ v: 2 }), 'transfer_payload_unsupported_version'],
    ['another alg', () => envelopeWith({ alg: 'NaCl-Box' }), 'transfer_payload_unsupported_version'],
    ['no nonce, ciphertext or sender', () => '{"v":1,"alg":"nacl-box"}', 'transfer_payload_invalid_envelope'],
    ['a numeric ciphertext', () => envelopeWith({ ciphertext: 12 }), 'transfer_payload_invalid_envelope'],
    ['a nonce that is not base64', () => envelopeWith({ nonce: 'no-pe' }), 'invalid_base64'],
    ['a sender key of 31 bytes', () => envelopeWith({ senderPublicKey: bytesToBase64(new Uint8Array(31)), ciphertext: '' }), 'invalid_transfer_public_key_length'],
    ['an empty ciphertext', () => envelopeWith({ ciphertext: '' }), 'transfer_decrypt_failed'],
    ['a ciphertext shorter than 16 bytes', () => envelopeWith({ ciphertext: bytesToBase64(new Uint8Array(15)) }), 'transfer_decrypt_failed'],
    ['an altered ciphertext', () => {
      const envelope = JSON.parse(envelopeWith({}));
      const bytes = base64ToBytes(envelope.ciphertext);
      bytes[20] ^= 1;
      return JSON.stringify({ ...envelope, ciphertext: bytesToBase64(bytes) });
    }, 'transfer_decrypt_failed'],
    ['another sender key than the one that sealed it', () => envelopeWith({ senderPublicKey: bytesToBase64(nacl.box.keyPair().publicKey) }), 'transfer_decrypt_failed'],
    ['opened bytes that are not JSON', () => boxedEnvelope(encode('kind=text')), 'transfer_plaintext_not_json'],
    ['a sealed null', () => boxedEnvelope(encode('null')), 'transfer_plaintext_invalid_shape'],
    ['a sealed record of no known kind', () => boxedEnvelope(encode('{"kind":"video","body":"x"}')), 'transfer_plaintext_invalid_shape'],
  ])('%s', (_name, envelope, error) => {
    expect(() => openTransferEnvelope(envelope(), BOB_SK)).toThrow(error);
  });

  it('an envelope sealed for another device', () => {
    const carol = nacl.box.keyPair();
    const text = sealTransferEnvelope(TEXT, bytesToBase64(carol.publicKey), ALICE_SK, ALICE_PK);
    expect(() => openTransferEnvelope(text, BOB_SK)).toThrow('transfer_decrypt_failed');
    expect(openTransferEnvelope(text, carol.secretKey).plaintext).toEqual(TEXT);
  });

  it('a 23-byte nonce, with the box error rather than a failed decryption', () => {
    let error: unknown;
    try {
      openTransferEnvelope(envelopeWith({ nonce: bytesToBase64(new Uint8Array(23)) }), BOB_SK);
    } catch (err) {
      error = err;
    }
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toMatch(/nonce/);
    expect((error as Error).message).not.toBe('transfer_decrypt_failed');
  });

  it('but accepts its keys in any order, unknown keys, a byte-order mark and broken UTF-8', () => {
    const sealed = JSON.parse(envelopeWith({}));
    const reordered = JSON.stringify({ extra: true, senderPublicKey: sealed.senderPublicKey, ciphertext: sealed.ciphertext, nonce: sealed.nonce, alg: 'nacl-box', v: 1 });
    expect(openTransferEnvelope(reordered, BOB_SK).plaintext).toEqual(TEXT);
    const withBom = Uint8Array.of(0xef, 0xbb, 0xbf, ...encode('{"kind":"link","body":"https://a.example/\u00ff"}'));
    expect(openTransferEnvelope(boxedEnvelope(withBom), BOB_SK).plaintext).toEqual({ kind: 'link', body: 'https://a.example/ÿ' });
    const broken = Uint8Array.of(...encode('{"kind":"text","body":"a'), 0xff, ...encode('b"}'));
    expect(openTransferEnvelope(boxedEnvelope(broken), BOB_SK).plaintext).toEqual({ kind: 'text', body: 'a\ufffdb' });
  });
});

describe('validateTransferPlaintext', () => {
  const file = { ...FILE } as Record<string, unknown>;
  it.each([
    ['a text with an empty body', { kind: 'text', body: '' }, { kind: 'text', body: '' }],
    ['a link, extra fields dropped', { kind: 'link', body: 'u', bucket: 'x', extra: 1 }, { kind: 'link', body: 'u' }],
    ['a file with an empty name', { ...file, name: '' }, { ...file, name: '' }],
    ['an image, extra fields dropped', { ...file, kind: 'image', size: 3 }, { ...file, kind: 'image' }],
  ])('keeps %s', (_name, value, expected) => {
    expect(validateTransferPlaintext(value)).toEqual(expected);
  });

  it.each([
    ['null', null],
    ['a string', 'text'],
    ['an array', [{ kind: 'text', body: '' }]],
    ['no kind', { body: 'x' }],
    ['a text without a body', { kind: 'text' }],
    ['a numeric body', { kind: 'text', body: 1 }],
    ['a file with an empty bucket', { ...file, bucket: '' }],
    ['a file with an empty object path', { ...file, objectPath: '' }],
    ['a file without its nonce', { ...file, fileNonceB64: undefined }],
    ['a file with a null name', { ...file, name: null }],
  ])('refuses %s', (_name, value) => {
    expect(() => validateTransferPlaintext(value)).toThrow('transfer_plaintext_invalid_shape');
  });
});

describe('file cipher', () => {
  it('encrypts under a fresh key and nonce and decrypts back', async () => {
    const bytes = Uint8Array.from({ length: 1000 }, (_, i) => i & 0xff);
    const first = await sealedFile(bytes);
    const second = await sealedFile(bytes);
    expect(first.ciphertext).toHaveLength(1016);
    expect(first.key).toHaveLength(32);
    expect(first.nonce).toHaveLength(24);
    expect(first.key).not.toEqual(second.key);
    expect(first.nonce).not.toEqual(second.nonce);
    await expect(decryptFileBytes(first.ciphertext, first.key, first.nonce)).resolves.toEqual(bytes);
  });

  it('an empty file becomes 16 bytes and back', async () => {
    const { ciphertext, key, nonce } = await sealedFile(new Uint8Array(0));
    expect(ciphertext).toHaveLength(16);
    await expect(decryptFileBytes(ciphertext, key, nonce)).resolves.toEqual(new Uint8Array(0));
  });

  it.each([
    ['a 31-byte key (before the nonce is looked at)', (c: Uint8Array, k: Uint8Array, n: Uint8Array) => [c, k.subarray(1), n.subarray(1)], 'invalid_file_key_length'],
    ['a 23-byte nonce', (c: Uint8Array, k: Uint8Array, n: Uint8Array) => [c, k, n.subarray(1)], 'invalid_file_nonce_length'],
    ['a wrong key', (c: Uint8Array, _k: Uint8Array, n: Uint8Array) => [c, new Uint8Array(32), n], 'file_decrypt_failed'],
    ['an altered byte', (c: Uint8Array, k: Uint8Array, n: Uint8Array) => [c.map((b, i) => (i === 30 ? b ^ 1 : b)), k, n], 'file_decrypt_failed'],
    ['a ciphertext of 15 bytes', (c: Uint8Array, k: Uint8Array, n: Uint8Array) => [c.subarray(0, 15), k, n], 'file_decrypt_failed'],
  ])('refuses %s', async (_name, change, error) => {
    const { ciphertext, key, nonce } = await sealedFile(new Uint8Array(40).fill(5));
    const [c, k, n] = change(ciphertext, key, nonce);
    await expect(decryptFileBytes(c, k, n)).rejects.toThrow(error);
  });
});
