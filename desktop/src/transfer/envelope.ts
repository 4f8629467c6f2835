// The transfer envelope: a transfer's plaintext record sealed with NaCl box
// from the sender's secret key to one receiving device's public key. One
// envelope is made per receiving device; the web service and the backend
// only ever hold envelopes. Opening one proves only that it was sealed with
// the secret key of the public key it names: the receive window compares
// that key with the sending device's registered one.

import nacl from 'tweetnacl';
import { base64ToBytes, bytesToBase64 } from '../codec';

/** A device key that begins with this was announced by a client that cannot receive encrypted transfers. */
export const LEGACY_KEY_PREFIX = 'zorvu-desktop:';

export const ENVELOPE_VERSION = 1;
export const ENVELOPE_ALG = 'nacl-box';

export interface TextPlaintext {
  kind: 'text' | 'link';
  body: string;
}

export interface FilePlaintext {
  kind: 'image' | 'file';
  bucket: string;
  objectPath: string;
  name: string;
  mimeType: string;
  fileKeyB64: string;
  fileNonceB64: string;
}

/** What an envelope carries; keys in the order a sender writes them. */
export type TransferPlaintext = TextPlaintext | FilePlaintext;

export function isFilePlaintext(plaintext: TransferPlaintext): plaintext is FilePlaintext {
  return plaintext.kind === 'image' || plaintext.kind === 'file';
}

export interface OpenedEnvelope {
  plaintext: TransferPlaintext;
  /** The 32-byte public key the envelope names as its sender's. */
  senderPublicKey: Uint8Array;
}

const HEX_KEY = /^[0-9a-fA-F]{64}$/;

/**
 * True when a device's announced public key cannot receive encrypted
 * transfers: blank, a legacy key, 64 hexadecimal digits, not base64, or not
 * 32 bytes. Never fails.
 */
export function publicKeyNotE2ECapable(key: string): boolean {
  const text = key.trim();
  if (text === '' || text.startsWith(LEGACY_KEY_PREFIX) || HEX_KEY.test(text)) return true;
  try {
    return base64ToBytes(text).length !== nacl.box.publicKeyLength;
  } catch {
    return true;
  }
}

/** The 32-byte public key of its base64 text; fails with the decoder's error or "invalid_transfer_public_key_length". */
export function decodeTransferPublicKey(text: string): Uint8Array {
  const bytes = base64ToBytes(text);
  if (bytes.length !== nacl.box.publicKeyLength) throw new Error('invalid_transfer_public_key_length');
  return bytes;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const FILE_FIELDS = ['bucket', 'objectPath', 'name', 'mimeType', 'fileKeyB64', 'fileNonceB64'] as const;

/**
 * The plaintext record of a parsed JSON value, with its known fields only;
 * fails with "transfer_plaintext_invalid_shape".
 */
export function validateTransferPlaintext(value: unknown): TransferPlaintext {
  const invalid = () => new Error('transfer_plaintext_invalid_shape');
  if (!isObject(value)) throw invalid();
  const { kind } = value;
  if (kind === 'text' || kind === 'link') {
    if (typeof value.body !== 'string') throw invalid();
    return { kind, body: value.body };
  }
  if (kind === 'image' || kind === 'file') {
    if (!FILE_FIELDS.every((field) => typeof value[field] === 'string')) throw invalid();
    const file = value as Record<(typeof FILE_FIELDS)[number], string>;
    if (file.bucket === '' || file.objectPath === '') throw invalid();
    return {
      kind,
      bucket: file.bucket,
      objectPath: file.objectPath,
      name: file.name,
      mimeType: file.mimeType,
      fileKeyB64: file.fileKeyB64,
      fileNonceB64: file.fileNonceB64,
    };
  }
  throw invalid();
}

/**
 * Seals the record for one receiver: a fresh nonce, NaCl box from the
 * sender's secret key to the receiver's public key (base64 text). Gives the
 * compact envelope JSON text, keys in the order v, alg, nonce, ciphertext,
 * senderPublicKey. Fails with "receiver_public_key_not_capable_of_e2e" for
 * a key that cannot receive.
 */
export function sealTransferEnvelope(
  plaintext: TransferPlaintext,
  receiverPublicKeyB64: string,
  senderSecretKey: Uint8Array,
  senderPublicKey: Uint8Array,
): string {
  if (publicKeyNotE2ECapable(receiverPublicKeyB64)) throw new Error('receiver_public_key_not_capable_of_e2e');
  const receiverKey = decodeTransferPublicKey(receiverPublicKeyB64);
  const message = new TextEncoder().encode(JSON.stringify(plaintext));
  const nonce = nacl.randomBytes(nacl.box.nonceLength);
  const ciphertext = nacl.box(message, nonce, receiverKey, senderSecretKey);
  return JSON.stringify({
    v: ENVELOPE_VERSION,
    alg: ENVELOPE_ALG,
    nonce: bytesToBase64(nonce),
    ciphertext: bytesToBase64(ciphertext),
    senderPublicKey: bytesToBase64(senderPublicKey),
  });
}

/**
 * Opens an envelope with this installation's secret key. Each step fails
 * with its own error: "transfer_payload_not_json",
 * "transfer_payload_unsupported_version", "transfer_payload_invalid_envelope",
 * the base64 decoder's error, "invalid_transfer_public_key_length", the box's
 * nonce size error, "transfer_decrypt_failed", "transfer_plaintext_not_json",
 * "transfer_plaintext_invalid_shape".
 */
export function openTransferEnvelope(envelopeText: string, secretKey: Uint8Array): OpenedEnvelope {
  let envelope: unknown;
  try {
    envelope = JSON.parse(envelopeText);
  } catch {
    throw new Error('transfer_payload_not_json');
  }
  if (!isObject(envelope) || envelope.v !== ENVELOPE_VERSION || envelope.alg !== ENVELOPE_ALG) {
    throw new Error('transfer_payload_unsupported_version');
  }
  const { nonce, ciphertext, senderPublicKey } = envelope;
  if (typeof nonce !== 'string' || typeof ciphertext !== 'string' || typeof senderPublicKey !== 'string') {
    throw new Error('transfer_payload_invalid_envelope');
  }
  const nonceBytes = base64ToBytes(nonce);
  const box = base64ToBytes(ciphertext);
  const senderKey = decodeTransferPublicKey(senderPublicKey);
  // A nonce of the wrong length is refused here with the library's own error.
  const opened = nacl.box.open(box, nonceBytes, senderKey, secretKey);
  if (!opened) throw new Error('transfer_decrypt_failed');
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder().decode(opened));
  } catch {
    throw new Error('transfer_plaintext_not_json');
  }
  return { plaintext: validateTransferPlaintext(value), senderPublicKey: senderKey };
}
