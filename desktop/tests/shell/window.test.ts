import { describe, expect, it, vi } from 'vitest';
import {
  createWindow,
  getCurrentWindow,
  getWindowByLabel,
  WindowHandle,
  type WindowReport,
} from '../../src/shell/window';
import { installFakeBridge, settle } from '../fake-bridge';

describe('window handles', () => {
  it('the current window carries the label the shell injected', () => {
    installFakeBridge('transfer-history');
    expect(getCurrentWindow().label).toBe('transfer-history');
  });

  it('throws outside the shell', () => {
    expect(() => getCurrentWindow()).toThrow('shell bridge not available');
  });

  it.each([
    ['show', (w: WindowHandle) => w.show(), 'plugin:window|show', { label: 'send' }],
    ['hide', (w: WindowHandle) => w.hide(), 'plugin:window|hide', { label: 'send' }],
    ['setFocus', (w: WindowHandle) => w.setFocus(), 'plugin:window|set_focus', { label: 'send' }],
    ['close', (w: WindowHandle) => w.close(), 'plugin:window|close', { label: 'send' }],
    ['setTitle', (w: WindowHandle) => w.setTitle('Zorvu — Sign in'), 'plugin:window|set_title', { label: 'send', value: 'Zorvu — Sign in' }],
    ['scaleFactor', (w: WindowHandle) => w.scaleFactor(), 'plugin:window|scale_factor', { label: 'send' }],
    ['currentMonitor', (w: WindowHandle) => w.currentMonitor(), 'plugin:window|current_monitor', { label: 'send' }],
    ['outerSize', (w: WindowHandle) => w.outerSize(), 'plugin:window|outer_size', { label: 'send' }],
  ])('%s names the window it acts on', async (_name, call, cmd, args) => {
    const bridge = installFakeBridge('main').handle(cmd, () => null);
    await call(new WindowHandle('send'));
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('finds a window by label among all windows', async () => {
    installFakeBridge('main').handle('plugin:window|get_all_windows', () => ['main', 'receive', 'send']);
    expect((await getWindowByLabel('receive'))?.label).toBe('receive');
    expect(await getWindowByLabel('auth')).toBeNull();
  });

  it('listens for its own window events without a target, for another window with one', async () => {
    const bridge = installFakeBridge('main');
    await getCurrentWindow().onResized(() => undefined);
    await new WindowHandle('help').onResized(() => undefined);
    expect(bridge.callsOf('plugin:event|listen').map((a) => a.target)).toEqual([undefined, 'help']);
  });

  it('reports focus gains and losses', async () => {
    const bridge = installFakeBridge('main');
    const seen: boolean[] = [];
    const stop = await getCurrentWindow().onFocusChanged((focused) => seen.push(focused));
    bridge.deliver('zorvu://focus', null, 'main');
    bridge.deliver('zorvu://blur', null, 'main');
    await stop();
    bridge.deliver('zorvu://focus', null, 'main');
    expect(seen).toEqual([true, false]);
    expect(bridge.listeners).toEqual([]);
  });
});

describe('close requests', () => {
  it.each([
    ['a handler that prevents the close hides instead', true, ['plugin:window|hide']],
    ['a handler that does not prevent it lets the window close', false, ['plugin:window|close']],
  ])('%s', async (_name, prevent, expected) => {
    const bridge = installFakeBridge('receive').handle('plugin:window|hide', () => null).handle('plugin:window|close', () => null);
    const win = getCurrentWindow();
    await win.onCloseRequested(async (event) => {
      if (prevent) {
        event.preventDefault();
        await win.hide();
      }
    });
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await settle();
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('plugin:window'))).toEqual(expected);
  });

  it('a handler that throws keeps the window open', async () => {
    const bridge = installFakeBridge('send');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await getCurrentWindow().onCloseRequested(() => {
      throw new Error('nope');
    });
    bridge.deliver('zorvu://close-requested', null, 'send');
    await settle();
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);
  });
});

describe('window creation', () => {
  const options = { url: '/', title: 'Send', width: 420, height: 640, visible: false };

  it('asks the shell with the label inside the options', async () => {
    const bridge = installFakeBridge('main').handle('plugin:webview|create_webview_window', () => null);
    createWindow('send', options);
    await settle();
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toEqual([{ options: { ...options, label: 'send' } }]);
  });

  it.each([
    ['listeners registered before the answer', false],
    ['listeners registered after the answer', true],
  ])('reports "created" to %s', async (_name, late) => {
    installFakeBridge('main').handle('plugin:webview|create_webview_window', () => null);
    const win = createWindow('send', options);
    if (late) await settle();
    const created = vi.fn();
    const failed = vi.fn();
    win.once('created', created);
    win.once('error', failed);
    await settle();
    expect(created).toHaveBeenCalledExactlyOnceWith({ event: 'created', windowLabel: 'send', payload: null });
    expect(failed).not.toHaveBeenCalled();
  });

  it.each([false, true])('reports "error" with the shell text (registered late: %s)', async (late) => {
    installFakeBridge('main').handle('plugin:webview|create_webview_window', () => {
      throw 'a window with label `send` already exists';
    });
    const win = createWindow('send', options);
    if (late) await settle();
    const reports: WindowReport[] = [];
    win.once('created', (r) => reports.push(r));
    win.once('error', (r) => reports.push(r));
    await settle();
    expect(reports).toEqual([{ event: 'error', windowLabel: 'send', payload: 'a window with label `send` already exists' }]);
  });
});
