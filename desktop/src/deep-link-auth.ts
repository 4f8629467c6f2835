// Sign-in links: a `zorvu:` link with a `code` query parameter signs this
// desktop in. The `main` window handles the links the program was started
// with, then every later batch.

import { exchangeDesktopCode } from './session/desktop-code';
import { saveSession } from './session/auth-store';
import { errorText } from './shell/core';
import { getCurrent, onOpenUrl } from './shell/deep-link';
import { showNotification } from './shell/notification';
import { emitAuthChanged, notifyLocalAuthListeners } from './window-events';

export const SIGN_IN_FAILED_TITLE = 'Sign in failed';

/** The code of the first sign-in link of a batch (the first non-empty `code` of a `zorvu:` URL), or null. */
export function findSignInCode(urls: readonly string[]): string | null {
  for (const text of urls) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      continue;
    }
    if (url.protocol !== 'zorvu:') continue;
    const code = url.searchParams.get('code');
    if (code) return code;
  }
  return null;
}

/**
 * Signs in with the first sign-in code of a batch; a batch without one is
 * ignored. A failure is shown as the notification "Sign in failed"; a
 * failure of that notification rejects.
 */
export async function handleDeepLinks(urls: readonly string[]): Promise<void> {
  const code = findSignInCode(urls);
  if (code === null) return;
  try {
    const session = await exchangeDesktopCode(code);
    await saveSession(session);
    notifyLocalAuthListeners();
    await emitAuthChanged();
  } catch (err) {
    await showNotification(SIGN_IN_FAILED_TITLE, errorText(err));
  }
}

/**
 * Handles the links the program was started with, then listens for later
 * ones (each batch handled at once, none awaited). Resolves once the
 * listener is registered.
 */
export async function initDesktopAuthDeepLink(): Promise<void> {
  const start = await getCurrent();
  if (start && start.length > 0) await handleDeepLinks(start);
  await onOpenUrl((urls) => {
    handleDeepLinks(Array.isArray(urls) ? urls : []).catch((err) =>
      console.error('[deep-link] sign-in notification failed:', errorText(err)),
    );
  });
}
