import { invoke } from './core';
import { listen, type UnlistenFn } from './event';

export const DEEP_LINK_EVENT = 'deep-link://new-url';

/** The deep links the program was started with, or null. */
export function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>('plugin:deep-link|get_current', {});
}

/** Calls the handler with each batch of links that arrives while the program runs. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(DEEP_LINK_EVENT, (e) => handler(e.payload));
}
