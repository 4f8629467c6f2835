// What the window router relies on in every window class, and the small
// helpers the window classes share. There is no common base class: a window
// class is constructed (the sign-in window with its mode) and mounted once
// into the page's #app element.

import type { AuthMode } from '../session/open-auth-window';
import { getCurrentWindow } from '../shell/window';

export interface WindowClass {
  mount(container: HTMLElement): Promise<void> | void;
}

export type WindowClassConstructor = new () => WindowClass;

export type AuthWindowConstructor = new (mode: AuthMode) => WindowClass;

/** Puts a window's shell class on the html element, the body and the container. */
export function addShellClass(container: HTMLElement, shellClass: string): void {
  document.documentElement.classList.add(shellClass);
  document.body.classList.add(shellClass);
  container.classList.add(shellClass);
}

/**
 * Makes the user's close request hide this window instead of closing it;
 * `onClose` runs on each close request, hidden or not. A failed hide is
 * logged with the window class's tag.
 */
export async function hideOnCloseRequest(tag: string, onClose?: () => void): Promise<void> {
  const win = getCurrentWindow();
  await win.onCloseRequested(async (event) => {
    event.preventDefault();
    try {
      await win.hide();
    } catch (err) {
      console.error(`[${tag}] hide failed:`, err);
    }
    onClose?.();
  });
}
