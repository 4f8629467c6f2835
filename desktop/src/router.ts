// The window router: every window loads the same page, and the router mounts
// the one window class that belongs to the window's label into #app. Every
// class but the popover lives in a module of its own, loaded on demand.

import type { AuthMode } from './session/open-auth-window';
import { errorText } from './shell/core';
import { getCurrentWindow } from './shell/window';
import { MainPopoverWindow } from './windows/main-popover-window';
import type { AuthWindowConstructor, WindowClassConstructor } from './windows/window-class';

export interface WindowModules {
  MainPopoverWindow: WindowClassConstructor;
  loadReceiveWindow(): Promise<WindowClassConstructor>;
  loadSettingsWindow(): Promise<WindowClassConstructor>;
  loadQRPairingWindow(): Promise<WindowClassConstructor>;
  loadTransferHistoryWindow(): Promise<WindowClassConstructor>;
  loadHelpWindow(): Promise<WindowClassConstructor>;
  loadSendWindow(): Promise<WindowClassConstructor>;
  loadAuthWindow(): Promise<AuthWindowConstructor>;
  loadInitDesktopAuthDeepLink(): Promise<() => Promise<void>>;
}

export const windowModules: WindowModules = {
  MainPopoverWindow,
  loadReceiveWindow: () => import('./windows/receive-window').then((m) => m.ReceiveWindow),
  loadSettingsWindow: () => import('./windows/settings-window').then((m) => m.SettingsWindow),
  loadQRPairingWindow: () => import('./windows/qr-pairing-window').then((m) => m.QRPairingWindow),
  loadTransferHistoryWindow: () => import('./windows/transfer-history-window').then((m) => m.TransferHistoryWindow),
  loadHelpWindow: () => import('./windows/help-window').then((m) => m.HelpWindow),
  loadSendWindow: () => import('./windows/send-window').then((m) => m.SendWindow),
  loadAuthWindow: () => import('./windows/auth-window').then((m) => m.NativeAuthWindow),
  loadInitDesktopAuthDeepLink: () => import('./deep-link-auth').then((m) => m.initDesktopAuthDeepLink),
};

/** "sign-up" only for exactly that query value; anything else, or none, is sign-in. */
export function authModeFromSearch(search: string): AuthMode {
  return new URLSearchParams(search).get('authWindowMode') === 'sign-up' ? 'sign-up' : 'sign-in';
}

function appRoot(): HTMLElement {
  const root = document.getElementById('app');
  if (!root) throw new Error('Missing #app root element');
  return root;
}

async function mountLazy(load: () => Promise<WindowClassConstructor>): Promise<void> {
  const WindowClass = await load();
  const win = new WindowClass();
  await win.mount(appRoot());
}

/** Mounts the window class of the label; rejects with the first failure. */
export async function mountWindow(label: string, modules: WindowModules = windowModules): Promise<void> {
  switch (label) {
    case 'main': {
      document.body.classList.add('main-popover-window');
      const popover = new modules.MainPopoverWindow();
      await popover.mount(appRoot());
      // The popover works without deep links: a failure here is only logged.
      try {
        const initDesktopAuthDeepLink = await modules.loadInitDesktopAuthDeepLink();
        await initDesktopAuthDeepLink();
      } catch (err) {
        console.error('[zorvu] deep-link init failed (app continues):', errorText(err));
      }
      return;
    }
    case 'receive':
      return mountLazy(modules.loadReceiveWindow);
    case 'settings':
      return mountLazy(modules.loadSettingsWindow);
    case 'qr-pairing':
      return mountLazy(modules.loadQRPairingWindow);
    case 'transfer-history':
      return mountLazy(modules.loadTransferHistoryWindow);
    case 'help':
      return mountLazy(modules.loadHelpWindow);
    case 'send':
      return mountLazy(modules.loadSendWindow);
    case 'auth': {
      const mode = authModeFromSearch(window.location.search);
      const NativeAuthWindow = await modules.loadAuthWindow();
      const auth = new NativeAuthWindow(mode);
      // The sign-in window mounts synchronously; nothing waits for it.
      void auth.mount(appRoot());
      return;
    }
    default:
      throw new Error(`Unknown window label: ${label}`);
  }
}

/** Mounts the class of the window this page runs in. */
export async function mountCurrentWindow(modules: WindowModules = windowModules): Promise<void> {
  await mountWindow(getCurrentWindow().label, modules);
}

/**
 * The router's error page: the failure as plain text (never markup) in
 * place of the whole body. Styles go through the element's style
 * properties; the page's security policy refuses style attributes.
 */
export function showErrorPage(failure: unknown): void {
  console.error(failure);
  const pre = document.createElement('pre');
  // An Error reads "<name>: <message>" (the name alone when the message is empty).
  pre.textContent = failure instanceof Error ? String(failure) : errorText(failure);
  pre.style.padding = '16px';
  pre.style.color = '#f66';
  document.body.replaceChildren(pre);
}
