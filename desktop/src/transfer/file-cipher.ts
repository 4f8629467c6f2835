// The encryption of an image or file body: NaCl secretbox under a fresh
// random key and nonce, the whole file in one piece. The ciphertext is what
// the object store holds; the key and nonce travel only inside the sealed
// envelopes, one object serving every receiver of a send.
//
// The work runs in a worker of its own (cipher-worker.ts), in place in one
// buffer that is transferred there and back, so the windows of the web
// process keep answering while a large file is sealed or opened. Where no
// worker can be made (a test runtime), it runs on the calling thread.

import nacl from 'tweetnacl';
import { newBuffer } from '../shell/core';
import { nextTask } from './next-task';
import { OPEN_ROOM, SEAL_ROOM, runCipherRequest, type CipherReply, type CipherRequest } from './secretbox-in-place';

export interface EncryptedFile {
  /**
   * The secretbox output: authenticator, then the encrypted bytes (16 bytes
   * longer than the file), OPEN_ROOM bytes into the buffer it was sealed in.
   */
  ciphertext: Uint8Array;
  key: Uint8Array;
  nonce: Uint8Array;
}

/** One request in a worker made for it and ended with its answer, so no file stays behind in a worker. */
function runInWorker(request: CipherRequest): Promise<CipherReply> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./cipher-worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (event: MessageEvent<CipherReply>) => {
      worker.terminate();
      resolve(event.data);
    };
    worker.onerror = (event: ErrorEvent) => {
      worker.terminate();
      event.preventDefault();
      reject(new Error(`file_cipher_worker_failed: ${event.message || 'the worker did not start'}`));
    };
    worker.postMessage(request, [request.buffer]);
  });
}

function runCipher(request: CipherRequest): Promise<CipherReply> {
  return typeof Worker === 'function' ? runInWorker(request) : Promise.resolve(runCipherRequest(request));
}

/**
 * Bytes copied in one task when a file is laid into its sealing buffer: a
 * large file is copied a slice at a time, so that the copy never holds the
 * page's thread (and every window of the web process) for long.
 */
export const COPY_SLICE_BYTES = 4 * 1024 * 1024;

/** Copies `source` into `target` a slice at a time, one task per slice. */
export async function copyInSlices(target: Uint8Array, source: Uint8Array, sliceBytes = COPY_SLICE_BYTES): Promise<void> {
  for (let at = 0; at < source.length; at += sliceBytes) {
    if (at > 0) await nextTask();
    target.set(source.subarray(at, at + sliceBytes), at);
  }
}

/**
 * The file under a fresh key and nonce; the file's bytes are copied once
 * (into a buffer made off the page's thread when it is large), never
 * changed.
 */
export async function encryptFileBytes(bytes: Uint8Array): Promise<EncryptedFile> {
  const key = nacl.randomBytes(nacl.secretbox.keyLength);
  const nonce = nacl.randomBytes(nacl.secretbox.nonceLength);
  const buffer = await newBuffer(SEAL_ROOM + bytes.length);
  await copyInSlices(new Uint8Array(buffer, SEAL_ROOM), bytes);
  const reply = await runCipher({ op: 'seal', buffer, key, nonce });
  if (!reply.ok) throw new Error(reply.error);
  return { ciphertext: new Uint8Array(reply.buffer, OPEN_ROOM), key, nonce };
}

/**
 * Opens an opening buffer (16 bytes of room, then the secretbox output) in
 * place: the buffer is handed over and the file comes back in it.
 */
async function openBuffer(buffer: ArrayBuffer, key: Uint8Array, nonce: Uint8Array): Promise<Uint8Array> {
  const reply = await runCipher({ op: 'open', buffer, key, nonce });
  if (!reply.ok) throw new Error(reply.error);
  return new Uint8Array(reply.buffer, SEAL_ROOM);
}

/**
 * The file's bytes. With `consume`, a ciphertext that lies 16 bytes into a
 * buffer of its own (as `downloadTransferCipher` gives it) is opened in
 * place: its buffer is handed over (detached) and holds the file; any other
 * ciphertext is copied first and left as it is. Fails with
 * "invalid_file_key_length", "invalid_file_nonce_length" or
 * "file_decrypt_failed".
 */
export async function decryptFileBytes(
  ciphertext: Uint8Array,
  key: Uint8Array,
  nonce: Uint8Array,
  { consume = false }: { consume?: boolean } = {},
): Promise<Uint8Array> {
  if (key.length !== nacl.secretbox.keyLength) throw new Error('invalid_file_key_length');
  if (nonce.length !== nacl.secretbox.nonceLength) throw new Error('invalid_file_nonce_length');
  if (ciphertext.length < SEAL_ROOM - OPEN_ROOM) throw new Error('file_decrypt_failed');
  const { buffer } = ciphertext;
  if (consume && buffer instanceof ArrayBuffer && ciphertext.byteOffset === OPEN_ROOM && buffer.byteLength === OPEN_ROOM + ciphertext.length) {
    return openBuffer(buffer, key, nonce);
  }
  const padded = new ArrayBuffer(OPEN_ROOM + ciphertext.length);
  new Uint8Array(padded, OPEN_ROOM).set(ciphertext);
  return openBuffer(padded, key, nonce);
}
