// This installation's NaCl box key pair (X25519 with XSalsa20-Poly1305): it
// seals the transfers this desktop sends and opens those sent to it. The
// secret key lives in the store file as base64; the public key is recomputed
// from it on every load and announced to the account at device registration.
// The secret key is never logged, shown or sent.

import nacl from 'tweetnacl';
import { base64ToBytes, bytesToBase64 } from '../codec';
import { getOrCreateOnce, TRANSFER_SECRET_KEY } from './auth-store';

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
