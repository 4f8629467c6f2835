// NaCl secretbox of a whole file in one buffer, with tweetnacl's low-level
// calls: sealing and opening work in place, so a 50 MB file costs one buffer
// of its size and 32 bytes instead of the padded copies and the two fresh
// buffers of `nacl.secretbox` per call. The bytes are those of
// `nacl.secretbox` and `nacl.secretbox.open`.
//
// Layout of a sealing buffer: 32 bytes of room, then the file. After
// sealing it holds 16 zero bytes, then the secretbox output (authenticator
// and encrypted bytes). An opening buffer holds 16 bytes of room, then the
// secretbox output; after opening, 32 zero bytes, then the file.
//
// This is what the cipher worker runs; it is also called on the calling
// thread where no worker can be started.

import nacl from 'tweetnacl';

/** Room in front of a file in a sealing buffer. */
export const SEAL_ROOM = 32;
/** Room in front of a secretbox output in an opening buffer. */
export const OPEN_ROOM = 16;

// The two low-level calls, which the library's type declarations leave out.
interface SecretboxCalls {
  crypto_secretbox(c: Uint8Array, m: Uint8Array, d: number, n: Uint8Array, k: Uint8Array): number;
  crypto_secretbox_open(m: Uint8Array, c: Uint8Array, d: number, n: Uint8Array, k: Uint8Array): number;
}
const lowlevel = (nacl as unknown as { lowlevel: SecretboxCalls }).lowlevel;

export type CipherRequest =
  | { op: 'seal'; buffer: ArrayBuffer; key: Uint8Array; nonce: Uint8Array }
  | { op: 'open'; buffer: ArrayBuffer; key: Uint8Array; nonce: Uint8Array }
  // A new zeroed buffer to seal in: the engine zeroes a new buffer's memory
  // as it makes it, which for tens of MB holds a thread a while.
  | { op: 'alloc'; size: number };

/** A sealed, opened or new buffer comes back as it is (transferred back from a worker), or the failure's text. */
export type CipherReply = { ok: true; buffer: ArrayBuffer } | { ok: false; error: string };

/** Seals a sealing buffer in place. */
export function sealInPlace(buffer: Uint8Array, key: Uint8Array, nonce: Uint8Array): void {
  if (buffer.length < SEAL_ROOM) throw new Error('file_seal_buffer_too_short');
  buffer.fill(0, 0, SEAL_ROOM);
  lowlevel.crypto_secretbox(buffer, buffer, buffer.length, nonce, key);
}

/** Opens an opening buffer in place; false (the buffer unchanged) when the authenticator does not match. */
export function openInPlace(buffer: Uint8Array, key: Uint8Array, nonce: Uint8Array): boolean {
  if (buffer.length < SEAL_ROOM) return false;
  return lowlevel.crypto_secretbox_open(buffer, buffer, buffer.length, nonce, key) === 0;
}

/** One request of the cipher worker: the sealed or opened buffer, or the failure's text. */
export function runCipherRequest(request: CipherRequest): CipherReply {
  try {
    if (request.op === 'alloc') return { ok: true, buffer: new ArrayBuffer(request.size) };
    const bytes = new Uint8Array(request.buffer);
    if (request.op === 'seal') sealInPlace(bytes, request.key, request.nonce);
    else if (!openInPlace(bytes, request.key, request.nonce)) return { ok: false, error: 'file_decrypt_failed' };
    return { ok: true, buffer: request.buffer };
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : String(err) };
  }
}
