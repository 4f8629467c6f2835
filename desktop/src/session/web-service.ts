// The web service's JSON API under /api/: the account's profile, its
// devices and its transfer list. Every call carries the access token of a
// fresh session and is sent once more, with a newly refreshed token, after
// an HTTP 401. Nothing is cached.

import type { Session } from './auth-store';
import {
  buildSetting,
  ensureFreshSession,
  refreshSessionViaThrowawayClient,
  syncSharedClientSession,
} from './backend-client';
import { isSuccessStatus, readJsonObject, timedFetch } from './network';
import { answerFailure } from './passing-failure';

export const WEB_ORIGIN_NOT_SET = 'VITE_ZORVU_WEB_ORIGIN is not set';

/** The account's profile; only `email` is read. */
export interface Profile {
  email?: string;
  [member: string]: unknown;
}

/** One device of the account as the web service lists it. */
export interface Device {
  id: string;
  name: string;
  type: string;
  platform: string;
  last_seen: string;
  is_active?: boolean;
  public_key: string | null;
}

/** One item of the transfer list. */
export interface TransferRow {
  id: string;
  sender_device_id: string;
  file_type: string;
  file_name: string;
  created_at: string;
  status: string;
  send_batch_id: string;
  sender: { name: string };
  receiver: { name: string };
}

/** The web service origin from the build settings, with one trailing "/" removed. */
export function getWebOrigin(): string {
  const origin = buildSetting(import.meta.env.VITE_ZORVU_WEB_ORIGIN);
  if (origin.trim() === '') throw new Error(WEB_ORIGIN_NOT_SET);
  return origin.endsWith('/') ? origin.slice(0, -1) : origin;
}

/**
 * Sends a request with the session's access token and, after an HTTP 401
 * only, once more with the token of a session refreshed through a
 * throwaway client (saved, and handed to the shared client). A second 401
 * is the answer.
 */
export async function sendWithRetryAfter401(
  session: Session,
  send: (accessToken: string) => Promise<Response>,
): Promise<Response> {
  const first = await send(session.access_token);
  if (first.status !== 401) return first;
  const renewed = await refreshSessionViaThrowawayClient(session);
  await syncSharedClientSession(renewed);
  return send(renewed.access_token);
}

async function getJson(session: Session, pathAndQuery: string, failurePrefix: string): Promise<Record<string, unknown>> {
  const origin = getWebOrigin();
  const fresh = await ensureFreshSession(session);
  const response = await sendWithRetryAfter401(fresh, (accessToken) =>
    timedFetch(origin + pathAndQuery, { method: 'GET', headers: { Authorization: `Bearer ${accessToken}` } }),
  );
  const body = await readJsonObject(response);
  if (!isSuccessStatus(response.status)) {
    const error = body.error;
    if (error === undefined || error === null) throw answerFailure(`${failurePrefix}_${response.status}`, response.status);
    throw answerFailure(typeof error === 'string' ? error : JSON.stringify(error), response.status);
  }
  return body;
}

/** The account's profile, or null when the answer has none. */
export async function fetchProfile(session: Session): Promise<Profile | null> {
  const body = await getJson(session, '/api/user/profile', 'profile');
  const profile = body.profile;
  return profile === undefined || profile === null ? null : (profile as Profile);
}

/** The account's devices, as listed. */
export async function fetchDevices(session: Session): Promise<Device[]> {
  const body = await getJson(session, '/api/devices', 'devices');
  if (!Array.isArray(body.devices)) throw new Error('invalid_devices_payload');
  return body.devices as Device[];
}

export interface TransferPage {
  limit?: number;
  offset?: number;
}

/** One page of the account's transfers (80 from the start unless told otherwise). */
export async function fetchTransfers(session: Session, page: TransferPage = {}): Promise<TransferRow[]> {
  const limit = page.limit ?? 80;
  const offset = page.offset ?? 0;
  const body = await getJson(session, `/api/transfers?limit=${limit}&offset=${offset}`, 'transfers');
  if (!Array.isArray(body.transfers)) throw new Error('invalid_transfers_payload');
  return body.transfers as TransferRow[];
}
