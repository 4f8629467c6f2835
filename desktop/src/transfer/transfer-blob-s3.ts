// The object store client: the encrypted bodies of image and file
// transfers, one object each, in the S3-compatible store of the hosted
// backend. Every request is signed with AWS Signature Version 4 and retried
// on server errors and 429. The client stays inside the transfer buckets;
// the receiving side also checks that an object lies in the signed-in
// account's part of the bucket.
//
// The endpoint and region are build settings. The access key id and secret
// are run-time settings, read from bucket-credentials.env in the program's
// configuration folder: never built in, never logged or shown; error texts
// name a setting, never its value.

import { AwsClient, AwsV4Signer } from 'aws4fetch';
import { FAILED_TO_FETCH, timedFetchRead } from '../session/network';
import { answerFailure, passing } from '../session/passing-failure';
import { errorText } from '../shell/core';
import { readTextFile } from '../shell/fs';
import { canFetchBytes, fetchBytes } from '../shell/http';
import { nextTask } from './next-task';
import { OPEN_ROOM } from './secretbox-in-place';

/** The bucket every object this desktop writes goes to. */
export const UPLOAD_BUCKET = 'transfers';
/** The buckets a received transfer may name. */
export const ACCEPTED_BUCKETS: readonly string[] = ['transfers', 'transfer-blobs'];

/** The run-time credentials file, in the AppConfig folder: lines NAME=value. */
export const BUCKET_CREDENTIALS_FILE = 'bucket-credentials.env';

/**
 * How long one object request may take, body included. Objects go whole in
 * one request (up to 50 MB and its authenticator), so the limit is wide; it
 * only keeps a request that hangs from hanging the window forever.
 */
export const OBJECT_REQUEST_TIMEOUT_MS = 10 * 60_000;

export const UNSUPPORTED_BUCKET = 'Unsupported storage bucket for this transfer.';
export const INVALID_OBJECT_PATH = 'Invalid storage object path.';
export const OBJECT_NOT_IN_SCOPE = 'Storage object is not in your account scope.';

export interface StorageConfig {
  endpoint: string;
  region: string;
  accessKeyId: string;
  secretAccessKey: string;
}

export interface StorageClient {
  /** The configured endpoint with one trailing "/" removed. */
  endpoint: string;
  client: AwsClient;
}

/** A build setting's value; one that the build did not set reads as empty. */
const buildSetting = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The trimmed value; fails with "<name> is not set" for a missing or blank one. */
export function requireSetting(name: string, value: string | undefined): string {
  const trimmed = (value ?? '').trim();
  if (trimmed === '') throw new Error(`${name} is not set`);
  return trimmed;
}

const CREDENTIAL_LINE = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=(.*)$/;

/** The NAME=value lines of a settings file; blank lines and "#" comments are skipped. */
export function parseSettingsFile(text: string): Record<string, string> {
  const settings: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    if (line.trim().startsWith('#')) continue;
    const match = CREDENTIAL_LINE.exec(line);
    if (match) settings[match[1]] = match[2].trim();
  }
  return settings;
}

async function readBucketCredentials(): Promise<Record<string, string>> {
  let text: string;
  try {
    text = await readTextFile(BUCKET_CREDENTIALS_FILE, { baseDir: 'AppConfig' });
  } catch (err) {
    // The shell's text names the file at most; the credentials then count as not set.
    console.warn(`[ObjectStore] ${BUCKET_CREDENTIALS_FILE} could not be read:`, errorText(err));
    return {};
  }
  return parseSettingsFile(text);
}

/**
 * The four settings, each required: endpoint, region, access key id, secret
 * access key, in this order; the first missing one fails.
 */
export async function storageConfig(): Promise<StorageConfig> {
  const endpoint = requireSetting('VITE_BUCKET_ENDPOINT', buildSetting(import.meta.env.VITE_BUCKET_ENDPOINT));
  const region = requireSetting('VITE_BUCKET_REGION', buildSetting(import.meta.env.VITE_BUCKET_REGION));
  const credentials = await readBucketCredentials();
  const accessKeyId = requireSetting('VITE_BUCKET_ACCESS_KEY', credentials.VITE_BUCKET_ACCESS_KEY);
  const secretAccessKey = requireSetting('VITE_BUCKET_SECRET_KEY', credentials.VITE_BUCKET_SECRET_KEY);
  return { endpoint, region, accessKeyId, secretAccessKey };
}

let storageClient: Promise<StorageClient> | null = null;

/**
 * This window's client, made on the first call and kept; calls made
 * meanwhile share the one being made. A failed creation keeps nothing, so
 * the next call reads the settings anew.
 */
export function getStorageClient(): Promise<StorageClient> {
  if (storageClient) return storageClient;
  const made = storageConfig().then((config) => ({
    endpoint: config.endpoint.endsWith('/') ? config.endpoint.slice(0, -1) : config.endpoint,
    client: new AwsClient({
      accessKeyId: config.accessKeyId,
      secretAccessKey: config.secretAccessKey,
      service: 's3',
      region: config.region,
    }),
  }));
  storageClient = made;
  made.catch(() => {
    if (storageClient === made) storageClient = null;
  });
  return made;
}

/**
 * Path-style object URL: endpoint, bucket, then the object path with each
 * "/"-separated segment percent-encoded (everything but A-Z a-z 0-9 - _ . ! ~ * ' ( )).
 */
export function objectUrl(endpoint: string, bucket: string, objectPath: string): string {
  return `${endpoint}/${bucket}/${objectPath.split('/').map(encodeURIComponent).join('/')}`;
}

export function isAllowedBucket(bucket: string): boolean {
  return ACCEPTED_BUCKETS.includes(bucket);
}

/**
 * Fails unless the object path lies under "<user id>/": "Invalid storage
 * object path." for "..", a leading "/" or a "\", then "Storage object is
 * not in your account scope.".
 */
export function assertObjectPathInScope(objectPath: string, userId: string): void {
  if (objectPath.includes('..') || objectPath.startsWith('/') || objectPath.includes('\\')) {
    throw new Error(INVALID_OBJECT_PATH);
  }
  if (!objectPath.startsWith(`${userId}/`)) throw new Error(OBJECT_NOT_IN_SCOPE);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const isSuccess = (status: number) => status >= 200 && status <= 299;

/** An answer of the store: its status, and the body read as the request asked, or the text of a failure. */
interface Answer<T> {
  status: number;
  value: T | null;
  text: string;
}

type Operation = 'upload' | 'download' | 'delete';

/**
 * What a request sends: the headers it signs, and a body that is never
 * copied on its way (the sealed file's bytes, or a Blob of them).
 */
interface ObjectRequest {
  method: 'PUT' | 'GET' | 'DELETE';
  headers?: Record<string, string>;
  body?: Uint8Array | Blob;
}

/**
 * How a success's body is read: not at all, or into a buffer of its own
 * with OPEN_ROOM bytes of room in front (what opening it in place needs).
 */
type BodyReading = 'ignore' | 'with-room';

/** The failure of a request that got no answer, as every request reports one. */
const noAnswer = (detail: string) => new TypeError(`${FAILED_TO_FETCH} (${detail})`);

/**
 * Over the web view's fetch: the body goes as it is (an upload's is a
 * Blob), no Request is built of it, and the answer is read within the
 * request's time limit.
 */
async function sendByFetch(url: string, method: string, headers: Headers, request: ObjectRequest, reading: BodyReading): Promise<Answer<Uint8Array>> {
  const init: RequestInit = { method, headers };
  if (request.body) init.body = request.body as BodyInit;
  return timedFetchRead(url, init, OBJECT_REQUEST_TIMEOUT_MS, async (response) => {
    if (!isSuccess(response.status)) return { status: response.status, value: null, text: await response.text() };
    return { status: response.status, value: reading === 'ignore' ? null : await readBodyWithRoom(response), text: '' };
  });
}

/**
 * Through the program (`fetchBytes`): the body and the answer cross in one
 * piece each, and the answer's body lies behind its head, which is as long
 * as the room an open in place needs (ANSWER_HEAD_BYTES = OPEN_ROOM).
 */
async function sendByProgram(url: string, method: ObjectRequest['method'], headers: Headers, request: ObjectRequest, reading: BodyReading): Promise<Answer<Uint8Array>> {
  const body = request.body instanceof Blob ? new Uint8Array(await request.body.arrayBuffer()) : request.body;
  let answer;
  try {
    answer = await fetchBytes(url, { method, headers: [...headers], body, timeoutMs: OBJECT_REQUEST_TIMEOUT_MS });
  } catch (err) {
    throw noAnswer(errorText(err));
  }
  if (!isSuccess(answer.status)) return { status: answer.status, value: null, text: new TextDecoder().decode(answer.body) };
  return { status: answer.status, value: reading === 'ignore' ? null : answer.body, text: '' };
}

/**
 * Signs the request's method, address and headers (the payload travels
 * unsigned, as the store's S3 signing allows) and sends it through the
 * program where the shell can, else with the web view's fetch.
 */
async function sendOnce(client: AwsClient, url: string, request: ObjectRequest, reading: BodyReading): Promise<Answer<Uint8Array>> {
  const signer = new AwsV4Signer({
    url,
    method: request.method,
    headers: request.headers,
    accessKeyId: client.accessKeyId,
    secretAccessKey: client.secretAccessKey,
    service: client.service,
    region: client.region,
    cache: client.cache,
  });
  const signed = await signer.sign();
  const send = canFetchBytes() ? sendByProgram : sendByFetch;
  return send(signed.url.toString(), request.method, signed.headers, request, reading);
}

/**
 * Sends a request signed anew for every attempt. An answer of 500 or more,
 * or 429, is asked again after a random wait below 50 ms × 2^attempt, up to
 * the signing client's 10 retries; the last answer is returned whatever it
 * is. A request without an answer is not retried.
 */
async function sendSigned(client: AwsClient, url: string, request: ObjectRequest, reading: BodyReading): Promise<Answer<Uint8Array>> {
  for (let attempt = 0; ; attempt += 1) {
    const answer = await sendOnce(client, url, request, reading);
    const retryable = answer.status >= 500 || answer.status === 429;
    if (!retryable || attempt >= client.retries) return answer;
    await sleep(Math.random() * client.initRetryMs * 2 ** attempt);
  }
}

/** The answer's body exactly as received when it holds more than white space, else "Storage <operation> failed (HTTP <status>).". */
function failure(answer: Answer<unknown>, operation: Operation): Error {
  return new Error(answer.text.trim() !== '' ? answer.text : `Storage ${operation} failed (HTTP ${answer.status}).`);
}

async function request(bucket: string, objectPath: string, init: ObjectRequest, reading: BodyReading): Promise<Answer<Uint8Array>> {
  if (!isAllowedBucket(bucket)) throw new Error(UNSUPPORTED_BUCKET);
  // A setting or the credentials file missing: the user supplies it, and the next try reads it anew.
  const { endpoint, client } = await getStorageClient().catch((err: unknown) => Promise.reject(passing(err)));
  return sendSigned(client, objectUrl(endpoint, bucket, objectPath), init, reading);
}

/**
 * The most a download sets aside on the strength of the length its answer
 * declares: the largest object a send makes (a 50 MB file and its
 * authenticator). A longer body still arrives whole, the buffer growing as
 * it comes.
 */
export const DECLARED_LENGTH_RESERVE = 50 * 1024 * 1024 + 16;

/**
 * Body bytes read in one task: pieces that came in while the page was busy
 * wait in the stream and would be read one after another in the same task;
 * after this many the reading goes on in the next one.
 */
export const READ_SLICE_BYTES = 1024 * 1024;

/**
 * Reads a body as it streams in into one buffer with 16 bytes of room in
 * front (the room opening a secretbox in place needs), sized by the
 * declared length when there is one; gives the view of the body.
 */
export async function readBodyWithRoom(response: Response, sliceBytes = READ_SLICE_BYTES): Promise<Uint8Array> {
  const declared = Number(response.headers.get('Content-Length') ?? Number.NaN);
  const reserve = Number.isSafeInteger(declared) && declared > 0 ? Math.min(declared, DECLARED_LENGTH_RESERVE) : 0;
  let buffer = new Uint8Array(OPEN_ROOM + reserve);
  let length = OPEN_ROOM;
  let sinceYield = 0;
  const reader = response.body?.getReader();
  for (;;) {
    if (sinceYield >= sliceBytes) {
      sinceYield = 0;
      await nextTask();
    }
    const chunk = reader ? await reader.read() : { done: true as const, value: undefined };
    if (chunk.done) break;
    sinceYield += chunk.value.length;
    if (length + chunk.value.length > buffer.length) {
      const grown = new Uint8Array(Math.max(buffer.length * 2, length + chunk.value.length));
      grown.set(buffer.subarray(0, length));
      buffer = grown;
    }
    buffer.set(chunk.value, length);
    length += chunk.value.length;
  }
  if (length !== buffer.length) buffer = buffer.slice(0, length);
  return new Uint8Array(buffer.buffer, OPEN_ROOM, length - OPEN_ROOM);
}

/**
 * Bytes of one part of the Blob an upload's bytes become for the web
 * view's fetch. The web engine hands a Blob's bytes to its network side on
 * the page's thread as the Blob is made (even one made in a worker), about
 * a second for 50 MB: made a part per task, that never holds the thread
 * for long.
 */
export const BLOB_PART_BYTES = 1024 * 1024;

/** A Blob of `bytes`, made of parts of `partBytes`, one part per task. */
export async function blobInParts(bytes: Uint8Array, partBytes = BLOB_PART_BYTES): Promise<Blob> {
  const parts: Blob[] = [];
  for (let at = 0; at < bytes.length; at += partBytes) {
    if (at > 0) await nextTask();
    parts.push(new Blob([bytes.subarray(at, at + partBytes) as BlobPart]));
  }
  return new Blob(parts);
}

/**
 * Uploads the object; its bytes are read, never changed. Through the
 * program they go as they are; for the web view's fetch they become a Blob
 * first, one that serves every attempt.
 */
export async function uploadTransferCipher(bucket: string, objectPath: string, bytes: Blob | Uint8Array): Promise<void> {
  const body = bytes instanceof Blob || canFetchBytes() ? bytes : await blobInParts(bytes);
  const answer = await request(bucket, objectPath, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body }, 'ignore');
  if (!isSuccess(answer.status)) throw failure(answer, 'upload');
}

/**
 * The object's bytes, OPEN_ROOM (16) bytes into a buffer of their own that
 * ends with them (what `decryptFileBytes` opens in place).
 */
export async function downloadTransferCipher(bucket: string, objectPath: string): Promise<Uint8Array> {
  const answer = await request(bucket, objectPath, { method: 'GET' }, 'with-room');
  if (!isSuccess(answer.status) || !answer.value) throw answerFailure(failure(answer, 'download').message, answer.status);
  return answer.value;
}

/** Removes the object; one that does not exist (404) counts as removed. */
export async function deleteTransferCipher(bucket: string, objectPath: string): Promise<void> {
  const answer = await request(bucket, objectPath, { method: 'DELETE' }, 'ignore');
  if (!isSuccess(answer.status) && answer.status !== 404) throw failure(answer, 'delete');
}
