import { getCurrent, onOpenUrl } from './shell/deep-link';

/**
 * Handles one batch of deep links. Sign-in links are exchanged for a session
 * once the account session module lands; until then a batch is ignored.
 */
export async function handleDeepLinks(_urls: string[]): Promise<void> {}

/**
 * Handles the links the program was started with, then listens for later
 * ones. Resolves once the listener is registered.
 */
export async function initDesktopAuthDeepLink(): Promise<void> {
  const start = await getCurrent();
  if (start && start.length > 0) await handleDeepLinks(start);
  await onOpenUrl((urls) => void handleDeepLinks(urls));
}
