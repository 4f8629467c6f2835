import { errorText } from './shell/core';
import { message } from './shell/dialog';
import { showNotification } from './shell/notification';

export const DISPLAY_NAME = 'Zorvu';

/**
 * Tells the user about a failure: a desktop notification titled "Zorvu",
 * or, when that cannot be shown, a modal error dialog with the same text.
 * Rejects only when the dialog fails too.
 */
export async function reportError(failure: unknown): Promise<void> {
  const text = errorText(failure);
  try {
    await showNotification(DISPLAY_NAME, text);
  } catch {
    await message(text, { title: DISPLAY_NAME, kind: 'error' });
  }
}
