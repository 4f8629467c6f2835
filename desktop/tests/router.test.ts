import { beforeEach, describe, expect, it, vi } from 'vitest';
import { authModeFromSearch, mountCurrentWindow, mountWindow, showErrorPage, windowModules, type WindowModules } from '../src/router';
import type { AuthMode } from '../src/session/open-auth-window';
import type { WindowClass } from '../src/windows/window-class';
import { installFakeBridge, settle } from './fake-bridge';

type Mounted = { cls: string; mode?: AuthMode; container: HTMLElement };

/** Window modules whose classes record how they were built and mounted. */
function recordingModules(overrides: Partial<WindowModules> = {}) {
  const mounted: Mounted[] = [];
  const deepLinkInit = vi.fn(async () => undefined);
  const windowClass = (cls: string) =>
    class implements WindowClass {
      async mount(container: HTMLElement) {
        mounted.push({ cls, container });
      }
    };
  const modules: WindowModules = {
    MainPopoverWindow: windowClass('MainPopoverWindow'),
    loadReceiveWindow: async () => windowClass('ReceiveWindow'),
    loadSettingsWindow: async () => windowClass('SettingsWindow'),
    loadQRPairingWindow: async () => windowClass('QRPairingWindow'),
    loadTransferHistoryWindow: async () => windowClass('TransferHistoryWindow'),
    loadHelpWindow: async () => windowClass('HelpWindow'),
    loadSendWindow: async () => windowClass('SendWindow'),
    loadAuthWindow: async () =>
      class implements WindowClass {
        constructor(private readonly mode: AuthMode) {}
        mount(container: HTMLElement) {
          mounted.push({ cls: 'NativeAuthWindow', mode: this.mode, container });
        }
      },
    loadInitDesktopAuthDeepLink: async () => deepLinkInit,
    ...overrides,
  };
  return { modules, mounted, deepLinkInit };
}

beforeEach(() => {
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  window.history.replaceState(null, '', '/');
});

describe('router table', () => {
  it.each([
    ['main', 'MainPopoverWindow'],
    ['receive', 'ReceiveWindow'],
    ['settings', 'SettingsWindow'],
    ['qr-pairing', 'QRPairingWindow'],
    ['transfer-history', 'TransferHistoryWindow'],
    ['help', 'HelpWindow'],
    ['send', 'SendWindow'],
    ['auth', 'NativeAuthWindow'],
  ])('%s mounts %s into #app', async (label, cls) => {
    const { modules, mounted, deepLinkInit } = recordingModules();
    installFakeBridge(label);
    await mountCurrentWindow(modules);
    expect(mounted.map((m) => m.cls)).toEqual([cls]);
    expect(mounted[0].container).toBe(document.getElementById('app'));
    expect(document.body.classList.contains('main-popover-window')).toBe(label === 'main');
    expect(deepLinkInit).toHaveBeenCalledTimes(label === 'main' ? 1 : 0);
  });

  it.each(['Main', 'RECEIVE', 'unknown', ''])('label %j has no case and fails naming it exactly', async (label) => {
    installFakeBridge(label);
    await expect(mountCurrentWindow(recordingModules().modules)).rejects.toThrow(`Unknown window label: ${label}`);
  });

  it.each([
    ['?authWindowMode=sign-up', 'sign-up'],
    ['?authWindowMode=sign-in', 'sign-in'],
    ['?authWindowMode=Sign-Up', 'sign-in'],
    ['?authWindowMode=', 'sign-in'],
    ['', 'sign-in'],
    ['?other=sign-up', 'sign-in'],
    ['?authWindowMode=sign-up&authWindowMode=sign-in', 'sign-up'],
  ])('auth with %j mounts the %s form', async (search, mode) => {
    expect(authModeFromSearch(search)).toBe(mode);
    window.history.replaceState(null, '', `/${search}`);
    const { modules, mounted } = recordingModules();
    await mountWindow('auth', modules);
    expect(mounted[0].mode).toBe(mode);
  });

  it('awaits mount for every window but auth', async () => {
    let release = () => {};
    const pending = new Promise<void>((resolve) => (release = resolve));
    const never = class implements WindowClass {
      mount() {
        return pending;
      }
    };
    const { modules } = recordingModules({
      loadSendWindow: async () => never,
      loadAuthWindow: async () => never,
    });
    await expect(mountWindow('auth', modules)).resolves.toBeUndefined();
    let done = false;
    const send = mountWindow('send', modules).then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    release();
    await send;
    expect(done).toBe(true);
  });

  it('fails with "Missing #app root element" when the page has no #app', async () => {
    document.body.innerHTML = '';
    await expect(mountWindow('help', recordingModules().modules)).rejects.toThrow('Missing #app root element');
  });

  it('the real module table gives every label a class', async () => {
    const loaders = Object.entries(windowModules).filter(([name]) => name.startsWith('load'));
    for (const [name, load] of loaders) {
      expect(typeof (await (load as () => Promise<unknown>)()), name).toBe('function');
    }
  });
});

describe('deep-link start in main', () => {
  it('starts only after the popover has mounted', async () => {
    const order: string[] = [];
    const { modules } = recordingModules({
      MainPopoverWindow: class {
        async mount() {
          await settle();
          order.push('mounted');
        }
      },
      loadInitDesktopAuthDeepLink: async () => async () => void order.push('deep-link'),
    });
    await mountWindow('main', modules);
    expect(order).toEqual(['mounted', 'deep-link']);
  });

  it.each([
    ['initDesktopAuthDeepLink rejects', { loadInitDesktopAuthDeepLink: async () => async () => Promise.reject(new Error('get_current refused')) }, 'get_current refused'],
    ['the module fails to load', { loadInitDesktopAuthDeepLink: () => Promise.reject(new TypeError('Importing a module script failed.')) }, 'Importing a module script failed.'],
    ['it rejects with a string', { loadInitDesktopAuthDeepLink: async () => () => Promise.reject('Command plugin:deep-link|get_current not allowed by ACL') }, 'Command plugin:deep-link|get_current not allowed by ACL'],
  ])('when %s the popover stays mounted and the failure is logged', async (_name, override, message) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { modules, mounted } = recordingModules(override as Partial<WindowModules>);
    document.getElementById('app')!.textContent = 'popover';
    await expect(mountWindow('main', modules)).resolves.toBeUndefined();
    expect(mounted.map((m) => m.cls)).toEqual(['MainPopoverWindow']);
    expect(document.getElementById('app')!.textContent).toBe('popover');
    expect(error).toHaveBeenCalledWith('[zorvu] deep-link init failed (app continues):', message);
  });
});

describe('error page', () => {
  it.each([
    ['an Error', new Error('Unknown window label: Main'), 'Error: Unknown window label: Main'],
    ['a TypeError', new TypeError('Importing a module script failed.'), 'TypeError: Importing a module script failed.'],
    ['an Error with an empty message', new Error(''), 'Error'],
    ['a thrown string', 'Command plugin:event|listen not allowed by ACL', 'Command plugin:event|listen not allowed by ACL'],
    ['markup in the message', new Error('<img src=x onerror="alert(1)"> & <b>'), 'Error: <img src=x onerror="alert(1)"> & <b>'],
    ['a number', 42, '42'],
  ])('shows %s as text', (_name, failure, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    showErrorPage(failure);
    const body = document.body;
    expect(body.children).toHaveLength(1);
    const pre = body.firstElementChild as HTMLElement;
    expect(pre.tagName).toBe('PRE');
    expect(pre.textContent).toBe(text);
    expect(pre.children).toHaveLength(0);
    expect(pre.style.padding).toBe('16px');
    expect(pre.style.color).toMatch(/^(#f66|rgb\(255, 102, 102\))$/);
  });

  it('writes the failure object unchanged to the console', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const failure = new Error('x');
    showErrorPage(failure);
    expect(error).toHaveBeenCalledWith(failure);
  });

  it('replaces what a failing mount had rendered and keeps the classes it had set', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installFakeBridge('main');
    const { modules } = recordingModules({
      MainPopoverWindow: class {
        async mount(container: HTMLElement) {
          container.innerHTML = '<div class="popover-shell">half rendered</div>';
          throw 'Command plugin:store|load not allowed by ACL';
        }
      },
    });
    await mountCurrentWindow(modules).catch(showErrorPage);
    expect(document.querySelector('.popover-shell')).toBeNull();
    expect(document.body.textContent).toBe('Command plugin:store|load not allowed by ACL');
    expect(document.body.classList.contains('main-popover-window')).toBe(true);
  });

  it('a thrown sign-in mount shows its error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { modules } = recordingModules({
      loadAuthWindow: async () =>
        class {
          mount(): void {
            throw new Error('render failed');
          }
        },
    });
    await mountWindow('auth', modules).catch(showErrorPage);
    expect(document.body.textContent).toBe('Error: render failed');
  });

  it('outside the shell the router fails instead of guessing a window', async () => {
    await expect(mountCurrentWindow(recordingModules().modules)).rejects.toThrow('shell bridge not available');
  });
});
