// Pairing a phone with this desktop, the web service's half: open a pairing
// channel (with this desktop's session when it has one, else so that a
// signed-in phone can sign it in) and ask for the channel's state with the
// poll secret. The poll secret goes to the service in the start request and
// afterwards only as the X-Pair-Secret header of status requests; it is kept
// in memory and never logged, shown or stored.

import { randomHex } from '../codec';
import { loadSession, type Session } from '../session/auth-store';
import { ensureFreshSession } from '../session/backend-client';
import { deviceNameAndPlatform, getOrCreateInstallationId } from '../session/device-identity';
import { isJsonObject, isSuccessStatus, timedFetch } from '../session/network';
import { getWebOrigin, sendWithRetryAfter401 } from '../session/web-service';

/** With a session: pair another device to this account. Without: let a phone sign this desktop in. */
export type PairingMode = 'add_device' | 'desktop_auth';

/** Status polls in add_device mode: the phone acts within seconds of scanning. */
export const ADD_DEVICE_POLL_INTERVAL_MS = 3_000;
/** In desktop_auth mode the broadcast is the quick path; the poll only backs it up. */
export const DESKTOP_AUTH_POLL_INTERVAL_MS = 30_000;

export const QR_PAYLOAD_PREFIX = 'zorvu://p?c=';

export interface PairingChannel {
  channelId: string;
  pollSecret: string;
  qrPayload: string;
}

export interface PairingStart extends PairingChannel {
  mode: PairingMode;
}

export type PairingStatusResult =
  | { ok: true; body: Record<string, unknown> }
  | { ok: false; status: number; body: Record<string, unknown> & { message: string }; shouldTeardown: boolean };

export type FailedPairingStatus = Extract<PairingStatusResult, { ok: false }>;

export function pollIntervalFor(mode: PairingMode): number {
  return mode === 'add_device' ? ADD_DEVICE_POLL_INTERVAL_MS : DESKTOP_AUTH_POLL_INTERVAL_MS;
}

/** 32 random bytes as 64 lower-case hex digits. */
export function newPollSecret(): string {
  return randomHex(32);
}

/** What the QR code holds: the channel id, URL-component encoded, after "zorvu://p?c=". */
export function pairingQrPayload(channelId: string): string {
  return QR_PAYLOAD_PREFIX + encodeURIComponent(channelId);
}

/** The first string among the body's `message` and `error` (an empty one counts), else `fallback`. */
function failureText(body: Record<string, unknown>, fallback: string): string {
  if (typeof body.message === 'string') return body.message;
  if (typeof body.error === 'string') return body.error;
  return fallback;
}

/** A reply body that is JSON but not an object is read as an object without members. */
function asRecord(value: unknown): Record<string, unknown> {
  return isJsonObject(value) ? value : {};
}

/** The channel id of a start reply: a 2xx status and a non-empty string `channel_id`; otherwise throws the start's error. */
export function channelIdFromStart(response: Response, body: unknown): string {
  const record = asRecord(body);
  const channelId = record.channel_id;
  if (isSuccessStatus(response.status) && typeof channelId === 'string' && channelId !== '') return channelId;
  throw new Error(failureText(record, `pairing_channel_start_failed_${response.status}`));
}

/** The reply's JSON; a body that is not JSON rejects with the parser's message, whatever the status. */
async function readJson(response: Response): Promise<unknown> {
  return JSON.parse(await response.text());
}

/** Sends a start request; `accessToken` is the Bearer token, none without one. */
function sendStart(origin: string, body: string, accessToken?: string): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (accessToken !== undefined) headers.Authorization = `Bearer ${accessToken}`;
  return timedFetch(`${origin}/api/pairing/channel/start`, { method: 'POST', headers, body });
}

async function channelFromStart(response: Response, pollSecret: string): Promise<PairingChannel> {
  const channelId = channelIdFromStart(response, await readJson(response));
  return { channelId, pollSecret, qrPayload: pairingQrPayload(channelId) };
}

/**
 * Opens a channel that adds a device to the signed-in account. The session
 * is refreshed first when its access token expires soon, and a start that
 * the service refuses with 401 is sent once more with a newly refreshed
 * token (the program may have been closed for longer than a token lives).
 */
export async function startAddDeviceChannel({ origin, session }: { origin: string; session: Session }): Promise<PairingChannel> {
  const installationId = await getOrCreateInstallationId();
  const { deviceName } = await deviceNameAndPlatform();
  const pollSecret = newPollSecret();
  const body = JSON.stringify({ installation_id: installationId, poll_secret: pollSecret, device_name: deviceName, device_type: 'desktop' });
  const fresh = await ensureFreshSession(session);
  const response = await sendWithRetryAfter401(fresh, (accessToken) => sendStart(origin, body, accessToken));
  return channelFromStart(response, pollSecret);
}

/** Opens a channel through which a signed-in phone signs this desktop in. */
export async function startDesktopAuthChannel({ origin }: { origin: string }): Promise<PairingChannel> {
  const installationId = await getOrCreateInstallationId();
  const pollSecret = newPollSecret();
  const response = await sendStart(origin, JSON.stringify({ installation_id: installationId, poll_secret: pollSecret }));
  return channelFromStart(response, pollSecret);
}

/**
 * Starts a pairing flow in the mode the stored session gives: add_device
 * with a session (with a fresh access token), desktop_auth without one.
 */
export async function beginPairing(): Promise<PairingStart> {
  const origin = getWebOrigin();
  const session = await loadSession();
  if (session) {
    const channel = await startAddDeviceChannel({ origin, session });
    return { mode: 'add_device', ...channel };
  }
  const channel = await startDesktopAuthChannel({ origin });
  return { mode: 'desktop_auth', ...channel };
}

/**
 * Asks for the channel's state, authorised by the poll secret alone.
 * Rejects when the request fails or the reply is not JSON. A refusal
 * carries its error text in `body.message`; 404 and 410 (the channel is
 * gone or has expired) also end the flow.
 */
export async function fetchPairingStatus(origin: string, channelId: string, pollSecret: string): Promise<PairingStatusResult> {
  const response = await timedFetch(`${origin}/api/pairing/channel/status?channel_id=${encodeURIComponent(channelId)}`, {
    method: 'GET',
    headers: { 'X-Pair-Secret': pollSecret },
  });
  const body = asRecord(await readJson(response));
  if (isSuccessStatus(response.status)) return { ok: true, body };
  const status = response.status;
  return {
    ok: false,
    status,
    body: { ...body, message: failureText(body, `status_${status}`) },
    shouldTeardown: status === 404 || status === 410,
  };
}

/** The first non-empty text among the refusal's `message` and `error`, else "status_<status>". */
export function pairingStatusErrorText(result: FailedPairingStatus): string {
  const { message, error } = result.body;
  if (typeof message === 'string' && message !== '') return message;
  if (typeof error === 'string' && error !== '') return error;
  return `status_${result.status}`;
}
