// This installation's NaCl box key pair (X25519 with XSalsa20-Poly1305) and
// the base64 conventions of the transfer formats. The secret key lives in
// the store file as base64; the public key is recomputed from it on every
// load and announced to the account at device registration. The secret key
// is never logged, shown or sent.

import nacl from 'tweetnacl';
import { getOrCreateOnce, TRANSFER_SECRET_KEY } from '../session/auth-store';

export interface TransferKeyPair {
  /** Base64 of `publicKey` (44 characters): sent at registration as `transfer_public_key`. */
  publicKeyB64: string;
  secretKey: Uint8Array;
  publicKey: Uint8Array;
}

export interface NewTransferKeyPair extends TransferKeyPair {
  /** Base64 of `secretKey`: the value that is stored. */
  secretKeyB64: string;
}

const BASE64_CHUNK = 0x8000;

/** Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_CHUNK));
  }
  return btoa(binary);
}

/**
 * Decodes base64: white space at both ends is removed, then the rest is
 * decoded by the forgiving rule of the web platform (ASCII white space
 * inside ignored, padding optional but never partial, the standard alphabet
 * only). Fails with "invalid_base64".
 */
export function base64ToBytes(text: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(text.trim());
  } catch {
    throw new Error('invalid_base64');
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A fresh key pair from the secure random source. */
export function generateTransferKeyPair(): NewTransferKeyPair {
  const { publicKey, secretKey } = nacl.box.keyPair();
  return { publicKey, secretKey, publicKeyB64: bytesToBase64(publicKey), secretKeyB64: bytesToBase64(secretKey) };
}

/** The 32-byte secret key of its base64 text; fails with the decoder's error or "invalid_transfer_secret_key_length". */
export function decodeTransferSecretKey(text: string): Uint8Array {
  const bytes = base64ToBytes(text);
  if (bytes.length !== nacl.box.secretKeyLength) throw new Error('invalid_transfer_secret_key_length');
  return bytes;
}

function pairFromStored(stored: unknown): TransferKeyPair | null {
  if (typeof stored !== 'string' || stored === '') return null;
  try {
    const { publicKey, secretKey } = nacl.box.keyPair.fromSecretKey(decodeTransferSecretKey(stored));
    return { publicKeyB64: bytesToBase64(publicKey), secretKey, publicKey };
  } catch {
    return null;
  }
}

/**
 * This installation's key pair. A stored secret key that is missing or
 * unusable (not a string, empty, not base64, not 32 bytes) is replaced by a
 * new pair, which is stored and saved; windows that find none at the same
 * time share the one pair stored first. Store failures reach the caller.
 */
export async function loadOrCreateTransferKeyPair(): Promise<TransferKeyPair> {
  return getOrCreateOnce(TRANSFER_SECRET_KEY, pairFromStored, () => {
    const { secretKeyB64, ...pair } = generateTransferKeyPair();
    return { stored: secretKeyB64, value: pair };
  });
}
