// The encryption of an image or file body: NaCl secretbox under a fresh
// random key and nonce, the whole file in one piece. The ciphertext is what
// the object store holds; the key and nonce travel only inside the sealed
// envelopes, one object serving every receiver of a send.

import nacl from 'tweetnacl';

export interface EncryptedFile {
  /** The secretbox output: authenticator, then the encrypted bytes (16 bytes longer than the file). */
  ciphertext: Uint8Array;
  key: Uint8Array;
  nonce: Uint8Array;
}

export function encryptFileBytes(bytes: Uint8Array): EncryptedFile {
  const key = nacl.randomBytes(nacl.secretbox.keyLength);
  const nonce = nacl.randomBytes(nacl.secretbox.nonceLength);
  return { ciphertext: nacl.secretbox(bytes, nonce, key), key, nonce };
}

/**
 * The file's bytes; fails with "invalid_file_key_length",
 * "invalid_file_nonce_length" or "file_decrypt_failed".
 */
export function decryptFileBytes(ciphertext: Uint8Array, key: Uint8Array, nonce: Uint8Array): Uint8Array {
  if (key.length !== nacl.secretbox.keyLength) throw new Error('invalid_file_key_length');
  if (nonce.length !== nacl.secretbox.nonceLength) throw new Error('invalid_file_nonce_length');
  const bytes = nacl.secretbox.open(ciphertext, nonce, key);
  if (!bytes) throw new Error('file_decrypt_failed');
  return bytes;
}
