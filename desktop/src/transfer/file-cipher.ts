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

/**
 * The cipher worker of one file's requests, one at a time, ended when they
 * are done, so that no file stays behind in a worker. Where no worker can
 * be made (a test runtime), the requests run on the calling thread.
 */
class CipherSession {
  private readonly worker: Worker | null =
    typeof Worker === 'function' ? new Worker(new URL('./cipher-worker.ts', import.meta.url), { type: 'module' }) : null;
  private pending: { resolve: (reply: CipherReply) => void; reject: (err: Error) => void } | null = null;
  private failure: Error | null = null;

  constructor() {
    if (!this.worker) return;
    this.worker.onmessage = (event: MessageEvent<CipherReply>) => {
      const pending = this.pending;
      this.pending = null;
      pending?.resolve(event.data);
    };
    this.worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      this.failure = new Error(`file_cipher_worker_failed: ${event.message || 'the worker did not start'}`);
      const pending = this.pending;
      this.pending = null;
      pending?.reject(this.failure);
    };
  }

  run(request: CipherRequest): Promise<CipherReply> {
    if (!this.worker) return Promise.resolve(runCipherRequest(request));
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => {
      this.pending = { resolve, reject };
      this.worker!.postMessage(request, 'buffer' in request ? [request.buffer] : []);
    });
  }

  /** Ends the worker; a request still under way fails with "file_cipher_ended". */
  end(): void {
    this.worker?.terminate();
    const pending = this.pending;
    this.pending = null;
    pending?.reject(new Error('file_cipher_ended'));
  }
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

/** Lays the file into a new sealing buffer (made by the session's worker, off the page's thread). */
async function fillSealingBuffer(session: CipherSession, bytes: Uint8Array): Promise<ArrayBuffer> {
  const made = await session.run({ op: 'alloc', size: SEAL_ROOM + bytes.length });
  if (!made.ok) throw new Error(made.error);
  await copyInSlices(new Uint8Array(made.buffer, SEAL_ROOM), bytes);
  return made.buffer;
}

/** A file laid into its sealing buffer ahead of its send, with the worker that will seal it. */
interface LaidOut {
  bytes: Uint8Array;
  session: CipherSession;
  buffer: Promise<ArrayBuffer>;
}

let laidOut: LaidOut | null = null;

/**
 * Lays a file the user just chose into its sealing buffer now, so that a
 * send of these very bytes seals at once (making the buffer and copying
 * the file into it is a good part of a large file's sealing). At most one
 * file is laid out: this replaces the one before (the same bytes again
 * keep theirs).
 */
export function layOutForSealing(bytes: Uint8Array): void {
  if (laidOut?.bytes === bytes) return;
  dropLaidOut();
  const session = new CipherSession();
  const buffer = fillSealingBuffer(session, bytes);
  buffer.catch(() => undefined); // its send sees the failure
  laidOut = { bytes, session, buffer };
}

/** Drops the file laid out for sealing: `bytes`' when given (another file's stays), else any. */
export function dropLaidOut(bytes?: Uint8Array | null): void {
  if (!laidOut || (bytes !== undefined && laidOut.bytes !== bytes)) return;
  laidOut.session.end();
  laidOut = null;
}

/**
 * The file under a fresh key and nonce; the file's bytes are copied once,
 * into a buffer the cipher worker makes (off the page's thread), never
 * changed. The buffer laid out for these bytes is taken when there is one.
 */
export async function encryptFileBytes(bytes: Uint8Array): Promise<EncryptedFile> {
  const key = nacl.randomBytes(nacl.secretbox.keyLength);
  const nonce = nacl.randomBytes(nacl.secretbox.nonceLength);
  let session: CipherSession;
  let buffer: Promise<ArrayBuffer>;
  if (laidOut && laidOut.bytes === bytes) {
    ({ session, buffer } = laidOut);
    laidOut = null;
  } else {
    session = new CipherSession();
    buffer = fillSealingBuffer(session, bytes);
  }
  try {
    const reply = await session.run({ op: 'seal', buffer: await buffer, key, nonce });
    if (!reply.ok) throw new Error(reply.error);
    return { ciphertext: new Uint8Array(reply.buffer, OPEN_ROOM), key, nonce };
  } finally {
    session.end();
  }
}

/**
 * Opens an opening buffer (16 bytes of room, then the secretbox output) in
 * place: the buffer is handed over and the file comes back in it.
 */
async function openBuffer(buffer: ArrayBuffer, key: Uint8Array, nonce: Uint8Array): Promise<Uint8Array> {
  const session = new CipherSession();
  try {
    const reply = await session.run({ op: 'open', buffer, key, nonce });
    if (!reply.ok) throw new Error(reply.error);
    return new Uint8Array(reply.buffer, SEAL_ROOM);
  } finally {
    session.end();
  }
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
