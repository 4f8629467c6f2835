// Opens the sign-in window (label `auth`). It is not in the window table:
// the popover creates it on demand, always afresh, so at most one exists and
// it always starts at the address step.

import { createWindow, getWindowByLabel, type WindowOptions } from '../shell/window';
import { waitForWindowCreated } from '../window-events';

export const AUTH_WINDOW = 'auth';

export type AuthMode = 'sign-in' | 'sign-up';

export function authWindowTitle(mode: AuthMode): string {
  return mode === 'sign-up' ? 'Zorvu — Create account' : 'Zorvu — Sign in';
}

export function authWindowOptions(mode: AuthMode): WindowOptions {
  return {
    url: `/?authWindowMode=${encodeURIComponent(mode)}`,
    title: authWindowTitle(mode),
    width: 440,
    height: 520,
    minWidth: 360,
    minHeight: 440,
    resizable: true,
    maximizable: true,
    minimizable: true,
    center: true,
    visible: false,
    focus: true,
    decorations: true,
    skipTaskbar: false,
  };
}

/**
 * Closes a sign-in window that is open (a failure of that is ignored),
 * creates a new one in the mode, waits until the shell reports it created,
 * then shows and focuses it. Rejects with the first failure.
 */
export async function openAuthWindow(mode: AuthMode): Promise<void> {
  const existing = await getWindowByLabel(AUTH_WINDOW);
  // A window that cannot be closed is replaced all the same.
  await existing?.close().catch(() => undefined);
  const win = createWindow(AUTH_WINDOW, authWindowOptions(mode));
  await waitForWindowCreated(win);
  await win.show();
  await win.setFocus();
}
