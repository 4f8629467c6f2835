// The stand-in window classes keep the mount contracts the router and the
// other windows rely on: how mount completes, the shell classes, the close
// handling and the events each window listens for. The settings, help and
// QR pairing windows have their own tests (tests/settings/, tests/pairing/).

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installFakeBridge, settle } from './fake-bridge';
import { FakeStoreFile } from './session/fixtures';

function app(): HTMLElement {
  return document.getElementById('app')!;
}

// Each test loads the front end afresh, as a window loading the page does:
// module state such as the local listener set starts empty.
let mountCurrentWindow: typeof import('../src/router').mountCurrentWindow;

async function mountAs(label: string, setup: (bridge: FakeBridge) => void = () => {}): Promise<FakeBridge> {
  // The popover reads the store file (signed out here); its own tests are in tests/popover/.
  const bridge = new FakeStoreFile()
    .install(installFakeBridge(label))
    .handle('plugin:app|version', () => ' 1.3.0\n')
    .handle('plugin:deep-link|get_current', () => null)
    .handle('plugin:window|hide', () => null)
    .handle('plugin:window|close', () => null)
    .handle('show_notification', () => null);
  // A store file without a session: the windows that read it at mount show their signed-out views.
  new FakeStoreFile().install(bridge);
  setup(bridge);
  await mountCurrentWindow();
  return bridge;
}

beforeEach(async () => {
  vi.resetModules();
  ({ mountCurrentWindow } = await import('../src/router'));
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
});

describe('every window mounts its stand-in', () => {
  it.each([
    ['main', '.popover-shell .menu-popup', null],
    ['receive', '.receive-root', null],
    ['send', '.send-root', null],
    ['transfer-history', '.transfer-history-window .th-body', 'is-transfer-history-shell'],
    ['auth', '.auth-window .auth-title', 'is-auth-shell'],
  ])('%s', async (label, selector, shellClass) => {
    await mountAs(label);
    expect(app().querySelector(selector)).not.toBeNull();
    for (const element of [document.documentElement, document.body, app()]) {
      expect(element.classList.contains(shellClass ?? 'none')).toBe(shellClass !== null);
    }
    // Markup carries no inline styles or handlers: the page's policy refuses them.
    expect(app().querySelector('[style], [onclick], script')).toBeNull();
  });
});

describe('sign-in window', () => {
  it.each([
    ['/?authWindowMode=sign-up', 'Create account'],
    ['/?authWindowMode=sign-in', 'Sign in'],
  ])('at %s shows %s', async (url, title) => {
    window.history.replaceState(null, '', url);
    await mountAs('auth');
    expect(app().querySelector('.auth-title')!.textContent).toBe(title);
    window.history.replaceState(null, '', '/');
  });
});

describe('receive and send windows hide on a close request', () => {
  it.each([
    ['receive', '[ReceiveWindow] hide failed:'],
    ['send', '[SendWindow] hide failed:'],
  ])('%s', async (label, logText) => {
    const bridge = await mountAs(label);
    bridge.deliver('zorvu://close-requested', null, label);
    await settle();
    expect(bridge.callsOf('plugin:window|hide')).toEqual([{ label }]);
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);

    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.handle('plugin:window|hide', () => {
      throw 'window hide failed';
    });
    bridge.deliver('zorvu://close-requested', null, label);
    await settle();
    expect(error).toHaveBeenCalledWith(logText, 'window hide failed');
  });
});

describe('events of the receive and send windows', () => {
  it.each([
    [{ transferId: 't-1' }, true],
    [{ transferId: '' }, false],
    [{ transferId: 7 }, false],
    [null, false],
    ['t-1', false],
  ])('receive reacts to %j: %s', async (payload, reacts) => {
    const bridge = await mountAs('receive');
    const idle = app().innerHTML;
    bridge.deliver('transfer-incoming', payload, 'receive');
    expect(app().innerHTML !== idle).toBe(reacts);
  });

  it.each([
    ['file', 'file'],
    ['url', 'url'],
    ['link', 'text'],
    [undefined, 'text'],
  ])('send-open with %j selects %s', async (contentType, selected) => {
    const bridge = await mountAs('send');
    bridge.deliver('send-open', { contentType }, 'send');
    await settle();
    expect(app().querySelector('.send-type-tab-active')!.getAttribute('data-send-type')).toBe(selected);
    expect(app().querySelectorAll('.send-type-tab-active')).toHaveLength(1);
  });
});
