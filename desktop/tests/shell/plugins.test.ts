import { describe, expect, it } from 'vitest';
import { getVersion, setDockVisibility } from '../../src/shell/app';
import { getCurrent, onOpenUrl } from '../../src/shell/deep-link';
import { message, open, save } from '../../src/shell/dialog';
import { showNotification } from '../../src/shell/notification';
import { openPath, openUrl, shellOpen } from '../../src/shell/opener';
import { platform } from '../../src/shell/os';
import { downloadDir, join } from '../../src/shell/path';
import { exit } from '../../src/shell/process';
import { Store } from '../../src/shell/store';
import { installFakeBridge } from '../fake-bridge';

describe('plug-in wrappers send the contract shapes', () => {
  it.each([
    ['app version', () => getVersion(), 'plugin:app|version', {}],
    ['dock icon', () => setDockVisibility(false), 'plugin:app|set_dock_visibility', { visible: false }],
    ['deep links at start', () => getCurrent(), 'plugin:deep-link|get_current', {}],
    ['open dialog', () => open({ multiple: false, filters: [{ name: 'Images', extensions: ['png'] }] }), 'plugin:dialog|open', { options: { multiple: false, filters: [{ name: 'Images', extensions: ['png'] }] } }],
    ['folder picker', () => open({ directory: true, title: 'Download folder', defaultPath: '/home/u' }), 'plugin:dialog|open', { options: { directory: true, title: 'Download folder', defaultPath: '/home/u' } }],
    ['save dialog', () => save({ defaultPath: 'a.png' }), 'plugin:dialog|save', { options: { defaultPath: 'a.png' } }],
    ['message dialog', () => message('Sign in to send.', { title: 'Zorvu', kind: 'error' }), 'plugin:dialog|message', { message: 'Sign in to send.', title: 'Zorvu', kind: 'error' }],
    ['notification', () => showNotification('Zorvu', 'Sent'), 'show_notification', { title: 'Zorvu', body: 'Sent' }],
    ['open a URL', () => openUrl('https://example.org/help'), 'plugin:opener|open_url', { url: 'https://example.org/help' }],
    ['open a path', () => openPath('/tmp/a.txt'), 'plugin:opener|open_path', { path: '/tmp/a.txt' }],
    ['shell open', () => shellOpen('https://example.org'), 'plugin:shell|open', { path: 'https://example.org' }],
    ['exit', () => exit(0), 'plugin:process|exit', { code: 0 }],
    ['downloads folder', () => downloadDir(), 'plugin:path|resolve_directory', { directory: 'Download' }],
    ['join', () => join('/home/u/Downloads', 'a.png'), 'plugin:path|join', { paths: ['/home/u/Downloads', 'a.png'] }],
  ])('%s', async (_name, call, cmd, args) => {
    const bridge = installFakeBridge('main').handle(cmd, () => null);
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('reads the OS facts from the injected bridge', () => {
    installFakeBridge('main');
    expect(platform()).toBe('linux');
  });

  it('hands each later batch of deep links to the handler', async () => {
    const bridge = installFakeBridge('main');
    const batches: string[][] = [];
    await onOpenUrl((urls) => batches.push(urls));
    bridge.deliver('deep-link://new-url', ['zorvu://auth?code=abc']);
    expect(batches).toEqual([['zorvu://auth?code=abc']]);
  });
});

describe('store', () => {
  async function loadStore() {
    const bridge = installFakeBridge('main');
    const values = new Map<string, unknown>([['desktop_installation_id', 'abcdef0123456789']]);
    bridge
      .handle('plugin:store|load', () => 42)
      .handle('plugin:store|get', (a) => [values.get(a.key as string) ?? null, values.has(a.key as string)])
      .handle('plugin:store|set', (a) => {
        const key = a.key as string;
        if (a.ifAbsent && values.has(key)) return values.get(key);
        values.set(key, a.value);
        return a.ifAbsent ? a.value : null;
      });
    const store = await Store.load('zorvu-auth.store.json', { defaults: {} });
    return { bridge, store };
  }

  it('loads by file name with its defaults and keeps the resource id', async () => {
    const { bridge, store } = await loadStore();
    expect(bridge.calls[0]).toEqual({ cmd: 'plugin:store|load', args: { path: 'zorvu-auth.store.json', options: { defaults: {} } } });
    expect(store.rid).toBe(42);
  });

  it('tells a missing key from a stored null', async () => {
    const { store } = await loadStore();
    await store.set('tray_only', null);
    await expect(store.get('tray_only')).resolves.toBeNull();
    await expect(store.get('desktop_session')).resolves.toBeUndefined();
  });

  it('setIfAbsent keeps an existing value and reports the one stored', async () => {
    const { bridge, store } = await loadStore();
    await expect(store.setIfAbsent('desktop_installation_id', 'new')).resolves.toBe('abcdef0123456789');
    await expect(store.setIfAbsent('desktop_transfer_nacl_secret_b64', 'k')).resolves.toBe('k');
    expect(bridge.callsOf('plugin:store|set')[0]).toEqual({
      rid: 42,
      key: 'desktop_installation_id',
      value: 'new',
      ifAbsent: true,
    });
  });

  it('rejects with the store error text', async () => {
    const { bridge, store } = await loadStore();
    bridge.handle('plugin:store|save', () => {
      throw 'failed to save store: Permission denied (os error 13)';
    });
    await expect(store.save()).rejects.toBe('failed to save store: Permission denied (os error 13)');
  });
});
