// The file cipher: the same bytes as the library's secretbox, sealed and
// opened in one buffer, and the worker it runs in (a stand-in Worker that
// moves buffers with structured clone and its transfer list, as a real
// worker does).

import nacl from 'tweetnacl';
import { describe, expect, it } from 'vitest';
import { copyInSlices, decryptFileBytes, dropLaidOut, encryptFileBytes, layOutForSealing } from '../../src/transfer/file-cipher';
import { blobInParts } from '../../src/transfer/transfer-blob-s3';
import { installWorker, sealedFile } from './fixtures';
import { runCipherRequest } from '../../src/transfer/secretbox-in-place';

const fileOf = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 31 + 7) & 0xff);

/** A ciphertext lying 16 bytes into a buffer of its own, as a download gives it. */
function downloaded(ciphertext: Uint8Array): Uint8Array {
  const view = new Uint8Array(new ArrayBuffer(16 + ciphertext.length), 16);
  view.set(ciphertext);
  return view;
}

describe('the same bytes as the library', () => {
  it.each([0, 1, 16, 31, 32, 33, 1000, 4097])('a file of %i bytes', async (length) => {
    const file = fileOf(length);
    const { ciphertext, key, nonce } = await sealedFile(file);
    expect(ciphertext).toEqual(nacl.secretbox(file, nonce, key));
    expect(file).toEqual(fileOf(length));

    const box = nacl.secretbox(file, nonce, key);
    await expect(decryptFileBytes(box, key, nonce)).resolves.toEqual(file);
    await expect(decryptFileBytes(downloaded(box), key, nonce, { consume: true })).resolves.toEqual(file);
  });
});

/** Runs `count` tasks queued one after another while `work` goes on; each gives what `look` sees then. */
async function tasksMeanwhile<T>(count: number, look: () => T): Promise<T[]> {
  const seen: T[] = [];
  for (let i = 0; i < count; i += 1) {
    await new Promise<void>((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        seen.push(look());
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return seen;
}

describe('laying a file into its sealing buffer', () => {
  it('copies a slice per task: what the page queued meanwhile runs between the slices', async () => {
    const source = fileOf(10);
    const target = new Uint8Array(12);
    const copy = copyInSlices(target.subarray(2), source, 4);
    // Tasks queued now run between slices; each sees how far the copy got.
    const seen = await tasksMeanwhile(3, () => target.filter((b) => b !== 0).length);
    await copy;
    expect([...target]).toEqual([0, 0, ...source]);
    expect(seen[0]).toBeGreaterThan(0);
    expect(seen[0]).toBeLessThan(source.length);
  });
});

describe('the sealed file as a Blob', () => {
  it.each([
    ['shorter than a part', 3],
    ['one part exactly', 4],
    ['parts and a short one', 10],
    ['whole parts', 12],
  ])('%s: the same bytes', async (_name, length) => {
    const bytes = fileOf(length);
    const blob = await blobInParts(bytes, 4);
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(bytes);
  });

  it('is made a part per task: what the page queued meanwhile runs before it is whole', async () => {
    let done = false;
    const made = blobInParts(fileOf(20), 4).then((blob) => {
      done = true;
      return blob;
    });
    const seen = await tasksMeanwhile(1, () => done);
    expect(seen).toEqual([false]);
    expect((await made).size).toBe(20);
  });
});

describe('opening in place', () => {
  it('a downloaded ciphertext given up is opened in its own buffer; one kept is left as it is', async () => {
    const file = fileOf(5000);
    const { ciphertext, key, nonce } = await sealedFile(file);

    const kept = downloaded(ciphertext);
    await expect(decryptFileBytes(kept, key, nonce)).resolves.toEqual(file);
    expect(kept).toEqual(ciphertext);

    const given = downloaded(ciphertext);
    const opened = await decryptFileBytes(given, key, nonce, { consume: true });
    expect(opened.buffer).toBe(given.buffer);
    expect(opened).toEqual(file);
  });

  it('a ciphertext not laid out as a download is copied even when given up', async () => {
    const file = fileOf(100);
    const { ciphertext, key, nonce } = await sealedFile(file);
    const inLargerBuffer = new Uint8Array(new ArrayBuffer(16 + ciphertext.length + 8), 16, ciphertext.length);
    inLargerBuffer.set(ciphertext);
    await expect(decryptFileBytes(inLargerBuffer, key, nonce, { consume: true })).resolves.toEqual(file);
    expect(inLargerBuffer).toEqual(ciphertext);
  });

  it('a wrong authenticator leaves the buffer unchanged', () => {
    const key = new Uint8Array(32).fill(1);
    const nonce = new Uint8Array(24).fill(2);
    const buffer = new Uint8Array(16 + nacl.secretbox(fileOf(64), nonce, key).length);
    buffer.set(nacl.secretbox(fileOf(64), nonce, key), 16);
    buffer[40] ^= 1;
    const before = buffer.slice();
    expect(runCipherRequest({ op: 'open', buffer: buffer.buffer, key, nonce })).toEqual({ ok: false, error: 'file_decrypt_failed' });
    expect(buffer).toEqual(before);
  });
});

describe('the cipher worker', () => {
  it('makes the sealing buffer and seals it in one module worker of its own, ended with its answer: the buffer goes there and back without a copy', async () => {
    const worker = installWorker();
    const file = fileOf(3000);
    const { ciphertext, key, nonce } = await encryptFileBytes(file);
    expect(ciphertext).toEqual(nacl.secretbox(file, nonce, key));
    expect(ciphertext.byteOffset).toBe(16);
    expect(ciphertext.buffer.byteLength).toBe(16 + ciphertext.length);
    expect(file).toEqual(fileOf(3000));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc', 'seal']);
    expect(new Set(worker.posted.map((p) => p.url)).size).toBe(1);
    expect(worker.posted[0].url).toMatch(/\/cipher-worker\.ts\b/);
    expect(worker.posted[0].type).toBe('module');
    expect(worker.posted[0].size).toBe(32 + 3000);
    expect(worker.posted[1].transfer).toHaveLength(1);
    expect(worker.terminated()).toBe(1);
  });

  it('a downloaded ciphertext given up is handed to the worker: nothing of it stays with the caller', async () => {
    const worker = installWorker();
    const file = fileOf(3000);
    const key = nacl.randomBytes(32);
    const nonce = nacl.randomBytes(24);
    const given = downloaded(nacl.secretbox(file, nonce, key));
    const opened = await decryptFileBytes(given, key, nonce, { consume: true });
    expect(opened).toEqual(file);
    expect(given.buffer.byteLength).toBe(0);
    expect(worker.posted[0].transfer).toEqual([expect.any(ArrayBuffer)]);
    expect(worker.terminated()).toBe(1);
  });

  it('a file laid out when it was chosen is sealed by the worker that laid it out, without making another buffer; once', async () => {
    const worker = installWorker();
    const file = fileOf(3000);
    layOutForSealing(file);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc']);

    const { ciphertext, key, nonce } = await encryptFileBytes(file);
    expect(ciphertext).toEqual(nacl.secretbox(file, nonce, key));
    expect(file).toEqual(fileOf(3000));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc', 'seal']);
    expect(worker.terminated()).toBe(1);

    // Its buffer went with that send: the next one lays the file out anew.
    const again = await encryptFileBytes(file);
    expect(again.ciphertext).toEqual(nacl.secretbox(file, again.nonce, again.key));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc', 'seal', 'alloc', 'seal']);
  });

  it('only the very bytes laid out are taken; dropping them ends their worker, dropping others does not', async () => {
    const worker = installWorker();
    const file = fileOf(500);
    const sameContent = fileOf(500);
    layOutForSealing(file);
    dropLaidOut(sameContent);
    expect(worker.terminated()).toBe(0);

    const other = await encryptFileBytes(sameContent);
    expect(other.ciphertext).toEqual(nacl.secretbox(sameContent, other.nonce, other.key));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc', 'alloc', 'seal']);

    // Dropped: its worker ends, and a send of the bytes makes its own buffer.
    dropLaidOut(file);
    expect(worker.terminated()).toBe(2);
    const { ciphertext, key, nonce } = await encryptFileBytes(file);
    expect(ciphertext).toEqual(nacl.secretbox(file, nonce, key));
    expect(worker.posted.map((p) => p.op)).toEqual(['alloc', 'alloc', 'seal', 'alloc', 'seal']);
  });

  it('a failed open and a worker that does not start fail with their own texts, the worker ended', async () => {
    const worker = installWorker();
    const key = nacl.randomBytes(32);
    const nonce = nacl.randomBytes(24);
    const box = nacl.secretbox(fileOf(100), nonce, key);
    box[20] ^= 1;
    await expect(decryptFileBytes(box, key, nonce)).rejects.toThrow('file_decrypt_failed');
    expect(worker.terminated()).toBe(1);

    const refused = installWorker({ failToStart: true });
    await expect(encryptFileBytes(fileOf(10))).rejects.toThrow('file_cipher_worker_failed: refused by the policy');
    expect(refused.terminated()).toBe(1);
  });
});
