// Sign-in with a desktop code that the web service issued (from a `zorvu:`
// link or the pairing window): the code is exchanged for the account's
// e-mail address and a one-time token, which the hosted backend accepts as
// a magic-link token for that address.

import type { Session } from './auth-store';
import { libraryFailureText, loadBackendConfig, toStoredSession, withThrowawayClient } from './backend-client';
import { bodyFailureText, isJsonObject, isSuccessStatus, readJsonObject, timedFetch } from './network';
import { getWebOrigin } from './web-service';

export const NO_SESSION_AFTER_EXCHANGE = 'Could not establish session after exchange';

/**
 * Exchanges a desktop code for a new session. Saves and shows nothing:
 * every caller saves the session itself. Fails with a message fit to show.
 */
export async function exchangeDesktopCode(code: string): Promise<Session> {
  const origin = getWebOrigin();
  const response = await timedFetch(`${origin}/api/auth/desktop/exchange`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  const body = await readJsonObject(response);
  if (!isSuccessStatus(response.status)) throw new Error(bodyFailureText(body, `exchange_failed_${response.status}`));
  const { user, auth } = body;
  if (
    !isJsonObject(user) ||
    typeof user.id !== 'string' ||
    !isJsonObject(auth) ||
    typeof auth.email !== 'string' ||
    auth.email.trim() === '' ||
    typeof auth.email_otp !== 'string' ||
    auth.email_otp === ''
  ) {
    throw new Error('invalid_exchange_payload');
  }
  const email = auth.email.trim();
  const token = auth.email_otp;
  // The settings are read only now, after the code was used at the web service.
  loadBackendConfig();
  const { data, error } = await withThrowawayClient((client) => client.auth.verifyOtp({ email, token, type: 'magiclink' }));
  if (error || !data.session) throw new Error(libraryFailureText(error, NO_SESSION_AFTER_EXCHANGE));
  return toStoredSession(data.session);
}
