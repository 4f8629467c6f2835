// HTTPS requests that the program makes for the page (`plugin:http|fetch_bytes`),
// over the shell's byte channel: the request's body and the answer's bytes
// each cross in one piece, where the web view's own network stack moves a
// large body in small pieces through two processes. Only where the shell
// has a byte channel; the program holds the command to its scope (the
// addresses it may reach) and to the windows granted it.

import { findBridge } from './bridge';
import { binaryRoute, errorText, newBuffer } from './core';

export const FETCH_BYTES_COMMAND = 'plugin:http|fetch_bytes';

/**
 * Bytes in front of an answer's body: its status (a 32-bit little-endian
 * number), then zeros. They stay in front of the body in its buffer, room
 * that a caller may use (opening a secretbox in place needs 16 bytes).
 */
export const ANSWER_HEAD_BYTES = 16;

export type BytesMethod = 'GET' | 'HEAD' | 'PUT' | 'POST' | 'DELETE';

export interface BytesRequest {
  method: BytesMethod;
  /** Sent as given; the program sets Host, Content-Length and the connection's own headers. */
  headers: [name: string, value: string][];
  /** Only for PUT and POST. */
  body?: Uint8Array;
  /** The most the whole exchange may take, body included. */
  timeoutMs: number;
}

export interface BytesAnswer {
  status: number;
  /** The body, `ANSWER_HEAD_BYTES` into a buffer of its own that ends with it. */
  body: Uint8Array;
}

/** Whether requests can go through the program: the shell has a byte channel. */
export function canFetchBytes(): boolean {
  return !!findBridge()?.binary;
}

/**
 * One request through the program. Resolves with the answer, whatever its
 * status; rejects with the shell's text when there was none (no
 * connection, a certificate refused, the time limit, an address the
 * command may not reach).
 */
export async function fetchBytes(url: string, request: BytesRequest): Promise<BytesAnswer> {
  const ipc = findBridge();
  if (!ipc?.binary) throw 'the shell has no byte channel';
  const route = binaryRoute(FETCH_BYTES_COMMAND, {
    url,
    method: request.method,
    headers: request.headers,
    timeoutMs: request.timeoutMs,
  });
  let answer: ArrayBuffer;
  try {
    answer = await ipc.binary(route, { method: 'POST', body: request.body, allocate: newBuffer });
  } catch (err) {
    throw errorText(err);
  }
  if (answer.byteLength < ANSWER_HEAD_BYTES) throw 'ipc failed: the answer has no head';
  return { status: new DataView(answer).getUint32(0, true), body: new Uint8Array(answer, ANSWER_HEAD_BYTES) };
}
