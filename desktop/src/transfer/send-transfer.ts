// Sending one transfer: the content is sealed once per target device into
// an envelope and posted as one record per target; an image or file is
// encrypted once, uploaded once, and every target's envelope carries its
// key. Failures per target are gathered into error lines, in target order,
// and reported together.

import { bytesToBase64 } from '../codec';
import type { Session } from '../session/auth-store';
import type { Device } from '../session/web-service';
import { errorText } from '../shell/core';
import { publicKeyNotE2ECapable, sealTransferEnvelope, type TransferPlaintext } from './envelope';
import { encryptFileBytes } from './file-cipher';
import { markPhase } from './phase-marks';
import {
  fileTransferPostBody,
  postTransfer,
  textTransferPostBody,
  type TransferKind,
  type TransferPostAnswer,
  type TransferPostBody,
} from './transfer-records';

/** The object store client is a chunk of its own, loaded by the first image or file send. */
const loadObjectStore = () => import('./transfer-blob-s3');

const MIME_TYPES: [endings: string[], type: string][] = [
  [['.png'], 'image/png'],
  [['.jpg', '.jpeg'], 'image/jpeg'],
  [['.gif'], 'image/gif'],
  [['.webp'], 'image/webp'],
  [['.heic'], 'image/heic'],
  [['.pdf'], 'application/pdf'],
  [['.txt'], 'text/plain'],
  [['.zip'], 'application/zip'],
];

/** The MIME type of a file name's ending, in any letter case; "application/octet-stream" for any other. */
export function mimeTypeForName(name: string): string {
  const lower = name.toLowerCase();
  return MIME_TYPES.find(([endings]) => endings.some((ending) => lower.endsWith(ending)))?.[1] ?? 'application/octet-stream';
}

/** None gives "", a string itself, anything else its compact JSON text. */
export function stringifyUnknown(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  return JSON.stringify(value) ?? String(value);
}

const FALLBACK_BODY_LENGTH = 400;

/**
 * The text of a refused record: the body's `error` when it is a string, else
 * the first 400 characters of the body text (or "HTTP <status>" for a blank
 * body); an "invalid_body" refusal adds its `message`.
 */
export function transferPostError(body: Record<string, unknown>, bodyText: string, status: number): string {
  const fallback = bodyText.trim() !== '' ? bodyText.slice(0, FALLBACK_BODY_LENGTH) : `HTTP ${status}`;
  const base = typeof body.error === 'string' ? body.error : fallback;
  if (body.error === 'invalid_body') {
    const detail = stringifyUnknown(body.message);
    if (detail !== '') return `${base}: ${detail}`;
  }
  return base;
}

/** The kind of transfer each tab of the send window makes. */
export function transferKindOf(contentType: 'text' | 'url' | 'image' | 'file'): TransferKind {
  return contentType === 'url' ? 'link' : contentType;
}

export type SendContent =
  | { kind: 'text' | 'link'; body: string }
  | { kind: 'image' | 'file'; bytes: Uint8Array | null; name: string };

/** One send, fixed when it starts: later changes in the window do not reach it. */
export interface SendPlan {
  /** The session refreshed for this send: its token serves every request. */
  session: Session;
  origin: string;
  senderDeviceId: string;
  targets: readonly Device[];
  secretKey: Uint8Array;
  publicKey: Uint8Array;
  content: SendContent;
}

export const MISSING_FILE_BYTES = 'missing_file_bytes';

const noUsableKeyLine = (name: string) =>
  `${name}: ask them to update the app and sign in once so they can receive encrypted transfers.`;

const isSuccess = (status: number) => status >= 200 && status <= 299;

/**
 * Seals and posts one record per target, one after another. Gives the
 * error lines and how many records were created. A request without an
 * answer ends the loop with its own failure.
 */
async function postToTargets(
  plan: SendPlan,
  plaintext: TransferPlaintext,
  bodyFor: (target: Device, envelope: string) => TransferPostBody,
): Promise<{ lines: string[]; created: number }> {
  const lines: string[] = [];
  let created = 0;
  for (const target of plan.targets) {
    const key = target.public_key;
    if (!key || publicKeyNotE2ECapable(key)) {
      lines.push(noUsableKeyLine(target.name));
      continue;
    }
    let envelope: string;
    try {
      envelope = sealTransferEnvelope(plaintext, key, plan.secretKey, plan.publicKey);
    } catch (err) {
      lines.push(`${target.name}: ${errorText(err)}`);
      continue;
    }
    const answer: TransferPostAnswer = await postTransfer(plan.origin, plan.session.access_token, bodyFor(target, envelope));
    if (isSuccess(answer.status)) created += 1;
    else lines.push(`${target.name}: ${transferPostError(answer.body, answer.bodyText, answer.status)}`);
  }
  return { lines, created };
}

/**
 * Runs one send. Resolves when every target's record was created; rejects
 * with the error lines joined by line feeds, or with the failure that ended
 * the send (upload, network, missing bytes).
 *
 * After a failed image or file send the uploaded object is removed in the
 * background, but only while no record points to it: a target whose
 * record was created keeps a transfer it can open.
 */
export async function sendTransfer(plan: SendPlan): Promise<void> {
  const batchId = crypto.randomUUID();
  const { content } = plan;
  return 'bytes' in content ? sendFile(plan, content, batchId) : sendText(plan, content, batchId);
}

type TextContent = Extract<SendContent, { body: string }>;
type FileContent = Extract<SendContent, { bytes: Uint8Array | null }>;

async function sendText(plan: SendPlan, content: TextContent, batchId: string): Promise<void> {
  const body = content.body.trim();
  const size = new TextEncoder().encode(body).length;
  const { lines } = await postToTargets(plan, { kind: content.kind, body }, (target, envelope) =>
    textTransferPostBody({
      receiver_device_id: target.id,
      sender_device_id: plan.senderDeviceId,
      transfer_type: content.kind,
      encrypted_payload: envelope,
      file_size: size,
      send_batch_id: batchId,
    }),
  );
  if (lines.length > 0) throw new Error(lines.join('\n'));
}

type ObjectStore = Awaited<ReturnType<typeof loadObjectStore>>;

/**
 * Encrypts the file and uploads it as one object; gives the object's size
 * and the file's key and nonce. The ciphertext lives only as long as this
 * call: the records need no more of it.
 */
async function encryptAndUpload(store: ObjectStore, objectPath: string, bytes: Uint8Array) {
  markPhase('encrypt.start');
  const { ciphertext, key, nonce } = await encryptFileBytes(bytes);
  markPhase('encrypt.end');
  markPhase('upload.start');
  await store.uploadTransferCipher(store.UPLOAD_BUCKET, objectPath, ciphertext);
  markPhase('upload.end');
  return { size: ciphertext.length, key, nonce };
}

async function sendFile(plan: SendPlan, content: FileContent, batchId: string): Promise<void> {
  const { kind, bytes } = content;
  if (!bytes || bytes.length === 0) throw new Error(MISSING_FILE_BYTES);
  const objectPath = `${plan.session.user.id}/${crypto.randomUUID()}.enc`;
  const store = await loadObjectStore();
  const encrypted = await encryptAndUpload(store, objectPath, bytes);

  const displayName = content.name.trim() || (kind === 'image' ? 'Image' : 'File');
  const plaintext: TransferPlaintext = {
    kind,
    bucket: store.UPLOAD_BUCKET,
    objectPath,
    name: displayName,
    mimeType: mimeTypeForName(displayName),
    fileKeyB64: bytesToBase64(encrypted.key),
    fileNonceB64: bytesToBase64(encrypted.nonce),
  };
  markPhase('record.start');
  const { lines, created } = await postToTargets(plan, plaintext, (target, envelope) =>
    fileTransferPostBody({
      receiver_device_id: target.id,
      sender_device_id: plan.senderDeviceId,
      transfer_type: kind,
      encrypted_payload: envelope,
      file_name: displayName,
      send_batch_id: batchId,
      storage_path: objectPath,
      file_size: encrypted.size,
    }),
  );
  markPhase('record.end');
  if (lines.length === 0) return;
  if (created === 0) {
    store
      .deleteTransferCipher(store.UPLOAD_BUCKET, objectPath)
      .catch((err) => console.warn('[SendWindow] deleteTransferCipher:', err));
  }
  throw new Error(lines.join('\n'));
}
