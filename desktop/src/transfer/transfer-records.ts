// The transfer records: one per receiving device. The desktop creates them
// with a POST to the web service's /api/transfers, lists them with a GET of
// the same path (the history, through the web service client) and reads one
// row of the backend table `transfers` when it has been told of an incoming
// transfer. The service assigns ids, times, statuses and the parties' names.

import type { SupabaseClient } from '@supabase/supabase-js';
import { readJsonObject, timedFetch } from '../session/network';
import { answerFailure } from '../session/passing-failure';

export type TransferKind = 'text' | 'link' | 'image' | 'file';

/** The record of an image or file; keys in the order they are sent. */
export interface FileTransferPostBody {
  receiver_device_id: string;
  sender_device_id: string;
  transfer_type: 'image' | 'file';
  /** The envelope sealed for this receiver, as a JSON string (text, not a nested object). */
  encrypted_payload: string;
  file_name: string;
  send_batch_id: string;
  /** The object path in the bucket "transfers": "<user id>/<UUID>.enc". */
  storage_path: string;
  /** The object's length: the content's length plus the 16-byte authenticator. */
  file_size: number;
}

/** The record of a text or link; it has no `file_name` and no `storage_path`. */
export interface TextTransferPostBody {
  receiver_device_id: string;
  sender_device_id: string;
  transfer_type: 'text' | 'link';
  encrypted_payload: string;
  /** The UTF-8 length of the trimmed text or link. */
  file_size: number;
  send_batch_id: string;
}

export type TransferPostBody = FileTransferPostBody | TextTransferPostBody;

// The builders name every key in its place: the body goes out in this order.

export function fileTransferPostBody(fields: FileTransferPostBody): FileTransferPostBody {
  return {
    receiver_device_id: fields.receiver_device_id,
    sender_device_id: fields.sender_device_id,
    transfer_type: fields.transfer_type,
    encrypted_payload: fields.encrypted_payload,
    file_name: fields.file_name,
    send_batch_id: fields.send_batch_id,
    storage_path: fields.storage_path,
    file_size: fields.file_size,
  };
}

export function textTransferPostBody(fields: TextTransferPostBody): TextTransferPostBody {
  return {
    receiver_device_id: fields.receiver_device_id,
    sender_device_id: fields.sender_device_id,
    transfer_type: fields.transfer_type,
    encrypted_payload: fields.encrypted_payload,
    file_size: fields.file_size,
    send_batch_id: fields.send_batch_id,
  };
}

/** The answer to one POST: its status, its body as received, and that body as an object. */
export interface TransferPostAnswer {
  status: number;
  bodyText: string;
  /** The body parsed as JSON; anything but a JSON object reads as an object without members. */
  body: Record<string, unknown>;
}

/**
 * Posts one record with the access token and reads the whole answer. A
 * request that gets no answer rejects (with "Failed to fetch ..."); any
 * status resolves.
 */
export async function postTransfer(origin: string, accessToken: string, body: TransferPostBody): Promise<TransferPostAnswer> {
  const response = await timedFetch(`${origin}/api/transfers`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${accessToken}` },
    body: JSON.stringify(body),
  });
  const bodyText = await response.clone().text();
  return { status: response.status, bodyText, body: await readJsonObject(response) };
}

/**
 * One item of the transfer list, with what every reader must accept of
 * missing values (the web service client's `TransferRow` is one).
 */
export interface TransferListRow {
  id: string;
  sender_device_id: string;
  file_type: string;
  file_name?: string | null;
  created_at: string;
  status: string;
  send_batch_id?: string | null;
  sender?: { name?: string | null } | null;
  receiver?: { name?: string | null } | null;
}

/** A row of the backend table `transfers` as the receive window reads it. */
export interface TransferTableRow {
  id: string;
  /** The envelope sealed for the receiving device. */
  content: unknown;
  receiver_device_id: unknown;
  sender_device_id: unknown;
  /** Selected with the row, never read. */
  encryption_key: unknown;
}

export const TRANSFER_ROW_COLUMNS = 'id, content, receiver_device_id, sender_device_id, encryption_key';

/**
 * The row of the transfer, or null when there is none, read through a
 * client signed in with the user's session (rows are scoped to the
 * account). Fails with the backend's message.
 */
export async function readTransferRow(client: SupabaseClient, transferId: string): Promise<TransferTableRow | null> {
  const { data, error, status } = await client
    .from('transfers')
    .select(TRANSFER_ROW_COLUMNS)
    .eq('id', transferId)
    .limit(1)
    .maybeSingle();
  if (error) throw answerFailure(error.message, status);
  return (data as TransferTableRow | null) ?? null;
}
