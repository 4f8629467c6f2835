// This desktop's identity towards the account: the installation id (made
// once, kept in the store file), its display name and platform label from
// the native `get_device_info`, a fingerprint of the two, and the
// registration that announces all of it with the transfer public key.
//
// Trimming here is String.prototype.trim: tab, vertical tab, form feed, the
// space separators (Zs, the no-break space among them), U+FEFF, line feed,
// carriage return, U+2028 and U+2029, at both ends.

import { bytesToBase64, randomHex } from '../codec';
import { invoke } from '../shell/core';
import { getOrCreateOnce, INSTALLATION_ID_KEY, saveDeviceRowId, type Session } from './auth-store';
import { ensureFreshSession } from './backend-client';
import { loadOrCreateTransferKeyPair } from './key-pair';
import { bodyFailureText, isJsonObject, isSuccessStatus, readJsonObject, timedFetch } from './network';
import { answerFailure } from './passing-failure';
import { readTogether } from './reads-together';
import { getWebOrigin, sendWithRetryAfter401 } from './web-service';

/** Two texts, never empty. */
export interface DeviceDisplayInfo {
  deviceName: string;
  platformLabel: string;
}

const FALLBACK_NAME = 'Desktop';

/**
 * The installation id: the stored text when it has 8 characters or more
 * (as stored, not trimmed); otherwise a new 32-digit lower-case hex id,
 * stored once for every window (the first one stored counts) and saved.
 */
export function getOrCreateInstallationId(): Promise<string> {
  return getOrCreateOnce(
    INSTALLATION_ID_KEY,
    (stored) => (typeof stored === 'string' && stored.length >= 8 ? stored : null),
    () => {
      const id = randomHex(16);
      return { stored: id, value: id };
    },
  );
}

/** The raw answer of `get_device_info`, or undefined when the command fails. */
async function readDeviceInfo(): Promise<unknown> {
  try {
    return await invoke<unknown>('get_device_info');
  } catch {
    return undefined;
  }
}

/**
 * The display name (the trimmed host name) and the platform label (the
 * trimmed platform and version joined by " · "), each "Desktop" when empty.
 * Never fails: an unusable answer, or a failing command, gives "Desktop"
 * for both.
 */
export async function deviceNameAndPlatform(): Promise<DeviceDisplayInfo> {
  return displayInfoOf(await readDeviceInfo());
}

function displayInfoOf(info: unknown): DeviceDisplayInfo {
  const fallback = { deviceName: FALLBACK_NAME, platformLabel: FALLBACK_NAME };
  if (!isJsonObject(info)) return fallback;
  const fields = [info.name, info.platform, info.version];
  if (fields.some((v) => v !== undefined && v !== null && typeof v !== 'string')) return fallback;
  const [name, platform, version] = fields.map((v) => (typeof v === 'string' ? v.trim() : ''));
  return {
    deviceName: name || FALLBACK_NAME,
    platformLabel: [platform, version].filter((part) => part !== '').join(' · ') || FALLBACK_NAME,
  };
}

const notAlphanumeric = /[^A-Za-z0-9]/g;

/**
 * 32 letters and digits of a text: the alphanumeric characters of the
 * base64 of its UTF-8 bytes, topped up from the base64 of their SHA-256
 * digest when fewer than 32.
 */
export async function fingerprintFromText(text: string): Promise<string> {
  const bytes = new TextEncoder().encode(text.trim());
  const chars = bytesToBase64(bytes).replace(notAlphanumeric, '');
  if (chars.length >= 32) return chars.slice(0, 32);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return (chars + bytesToBase64(digest).replace(notAlphanumeric, '')).slice(0, 32);
}

/** The fingerprint of a device name and an installation id ("Desktop" and "unknown" stand in for blanks). */
export function deviceFingerprint(name: unknown, installationId: unknown): Promise<string> {
  const namePart = typeof name === 'string' && name.trim() !== '' ? name.trim() : FALLBACK_NAME;
  const idPart = typeof installationId === 'string' && installationId.trim() !== '' ? installationId.trim() : 'unknown';
  return fingerprintFromText(`${namePart}|${idPart}`);
}

/** This desktop's fingerprint, from its host name (else "Desktop") and installation id. */
export async function computeDeviceFingerprint(): Promise<string> {
  const [installationId, info] = await Promise.all([getOrCreateInstallationId(), readDeviceInfo()]);
  return fingerprintOf(info, installationId);
}

/** The fingerprint from an answer of `get_device_info` (its host name, else "Desktop") and an installation id. */
function fingerprintOf(info: unknown, installationId: string): Promise<string> {
  const name = isJsonObject(info) && typeof info.name === 'string' && info.name.trim() !== '' ? info.name : FALLBACK_NAME;
  return deviceFingerprint(name, installationId);
}

/** What the registration announces of this desktop, besides its transfer public key. */
export interface DesktopIdentity {
  installationId: string;
  deviceName: string;
  platformLabel: string;
  fingerprint: string;
  publicKeyB64: string;
}

/**
 * This desktop's identity as the registration announces it: the
 * installation id and the transfer key pair (each made and stored when
 * missing), the device information (read once, for the name and platform
 * shown and for the fingerprint alike). The reads run at once; a store
 * failure rejects.
 */
export async function readDesktopIdentity(): Promise<DesktopIdentity> {
  const [installationId, info, { publicKeyB64 }] = await readTogether([
    getOrCreateInstallationId(),
    readDeviceInfo(),
    loadOrCreateTransferKeyPair(),
  ]);
  const { deviceName, platformLabel } = displayInfoOf(info);
  return { installationId, deviceName, platformLabel, fingerprint: await fingerprintOf(info, installationId), publicKeyB64 };
}

/**
 * Announces this desktop to the account (created or updated per
 * installation id) and saves the device row id the web service answers
 * with. Retried once after an HTTP 401 with a refreshed token. `identity`
 * is this desktop's identity when it was read already (the popover reads
 * it while its device list loads); by default it is read now.
 */
export async function registerDesktopDevice(
  session: Session,
  identity: Promise<DesktopIdentity> = readDesktopIdentity(),
): Promise<string> {
  const [fresh, { installationId, deviceName, platformLabel, fingerprint, publicKeyB64 }] = await readTogether([
    ensureFreshSession(session),
    identity,
  ]);
  const origin = getWebOrigin();
  const body = JSON.stringify({
    installation_id: installationId,
    name: deviceName,
    platform: platformLabel,
    device_fingerprint: fingerprint,
    transfer_public_key: publicKeyB64,
  });
  const response = await sendWithRetryAfter401(fresh, (accessToken) =>
    timedFetch(`${origin}/api/devices/register-desktop`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${accessToken}` },
      body,
    }),
  );
  const answer = await readJsonObject(response);
  if (!isSuccessStatus(response.status)) throw answerFailure(bodyFailureText(answer, `register_desktop_${response.status}`), response.status);
  const device = answer.device;
  const id = isJsonObject(device) ? device.id : undefined;
  if (typeof id !== 'string' || id === '') throw new Error('invalid_register_desktop_payload');
  await saveDeviceRowId(id);
  return id;
}
