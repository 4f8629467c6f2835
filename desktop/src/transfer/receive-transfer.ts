// Receiving one transfer: the row read from the backend under the user's
// session, its envelope opened with this installation's secret key and
// accepted only when it was sealed with the registered key of the sending
// device; for an image or file, the object (which must lie in the
// signed-in account's part of the bucket) downloaded and decrypted in the
// buffer it arrived in. The receive window shows what this gives.

import { base64ToBytes, dataUrl } from '../codec';
import { loadDeviceRowId, loadSession, type Session } from '../session/auth-store';
import { ensureFreshSession, libraryFailureText, withThrowawayClient } from '../session/backend-client';
import { loadOrCreateTransferKeyPair } from '../session/key-pair';
import { fetchDevices } from '../session/web-service';
import { isFilePlaintext, openTransferEnvelope } from './envelope';
import { decryptFileBytes } from './file-cipher';
import { markPhase } from './phase-marks';
import { fetchSenderDeviceName } from './sender-name';
import { readTransferRow } from './transfer-records';

export const SENDER_NOT_VERIFIED = 'The sender of this transfer could not be verified.';

export type ReceivedPayload =
  | { kind: 'text' | 'link'; body: string }
  | { kind: 'image'; mime: string; name: string; bytes: Uint8Array; dataUrl: string }
  | { kind: 'file'; mime: string; name: string; bytes: Uint8Array };

export interface ReceivedTransfer {
  senderName: string;
  payload: ReceivedPayload;
}

/** The object store client is a chunk of its own, loaded for the first image or file. */
const loadObjectStore = () => import('./transfer-blob-s3');

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((byte, i) => byte === b[i]);

/**
 * Receives the transfer of the id: resolves with the sender's name and the
 * content; rejects with the first failure on the way, whose message is
 * what the receive window shows.
 */
export async function receiveTransfer(transferId: string): Promise<ReceivedTransfer> {
  const stored = await loadSession();
  if (!stored) throw new Error('Sign in to decrypt this transfer.');
  const session = await ensureFreshSession(stored);
  const deviceRowId = await loadDeviceRowId();
  if (!deviceRowId) throw new Error('This Mac is not registered as a device yet.');
  const { secretKey } = await loadOrCreateTransferKeyPair();
  // A client of this flow alone, with the session's tokens and no refresh of its own.
  return withThrowawayClient(async (client) => {
    const { error: setError } = await client.auth.setSession({
      access_token: session.access_token,
      refresh_token: session.refresh_token,
    });
    if (setError) throw new Error(libraryFailureText(setError, 'session_refresh_failed'));
    const { data, error: userError } = await client.auth.getUser();
    if (userError) throw new Error(libraryFailureText(userError, 'Could not resolve signed-in user for storage.'));
    const userId = data.user?.id;
    if (typeof userId !== 'string' || userId === '') throw new Error('Could not resolve signed-in user for storage.');

    const row = await readTransferRow(client, transferId);
    if (!row) throw new Error('Transfer not found.');
    if (row.receiver_device_id !== deviceRowId) throw new Error('This transfer was not sent to this device.');
    if (typeof row.content !== 'string' || row.content === '') throw new Error('Transfer has no content.');
    const { plaintext, senderPublicKey } = openTransferEnvelope(row.content, secretKey);
    const senderId = typeof row.sender_device_id === 'string' ? row.sender_device_id : '';
    await verifySender(session, senderId, senderPublicKey);
    const name = await fetchSenderDeviceName(client, senderId);

    if (!isFilePlaintext(plaintext)) return { senderName: name, payload: { kind: plaintext.kind, body: plaintext.body } };
    const store = await loadObjectStore();
    if (!store.isAllowedBucket(plaintext.bucket)) throw new Error(store.UNSUPPORTED_BUCKET);
    store.assertObjectPathInScope(plaintext.objectPath, userId);
    const key = base64ToBytes(plaintext.fileKeyB64);
    const nonce = base64ToBytes(plaintext.fileNonceB64);
    markPhase('download.start');
    const ciphertext = await store.downloadTransferCipher(plaintext.bucket, plaintext.objectPath);
    markPhase('download.end');
    const bytes = await decryptFileBytes(ciphertext, key, nonce, { consume: true });
    markPhase('decrypt.end');
    const mime = plaintext.mimeType;
    if (plaintext.kind === 'file') return { senderName: name, payload: { kind: 'file', mime, name: plaintext.name, bytes } };
    return { senderName: name, payload: { kind: 'image', mime, name: plaintext.name, bytes, dataUrl: dataUrl(mime, bytes) } };
  });
}

/**
 * Accepts the envelope only when it names the registered public key of
 * the device the row says sent it; anyone could otherwise seal a transfer
 * in another device's name.
 */
async function verifySender(session: Session, senderId: string, senderPublicKey: Uint8Array): Promise<void> {
  const devices = await fetchDevices(session);
  const sender = devices.find((d) => d.id === senderId);
  let registered: Uint8Array | null = null;
  try {
    registered = typeof sender?.public_key === 'string' ? base64ToBytes(sender.public_key) : null;
  } catch {
    registered = null;
  }
  if (!registered || !sameBytes(registered, senderPublicKey)) throw new Error(SENDER_NOT_VERIFIED);
}

/**
 * Gives the memory of a received image's or file's bytes back now rather
 * than at the engine's next collection, which may come seconds later while
 * a catch-up brings file after file: their buffer is emptied. Only for a
 * payload that nothing reads any more.
 */
export function releaseReceivedBytes(payload: ReceivedPayload): void {
  if (!('bytes' in payload)) return;
  const buffer = payload.bytes.buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };
  try {
    buffer.transfer?.(0);
  } catch {
    // A buffer the shell has written a file from is held by it for good: it goes at a collection.
  }
}
