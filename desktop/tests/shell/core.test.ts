import { afterEach, describe, expect, it } from 'vitest';
import { NO_BRIDGE } from '../../src/shell/bridge';
import { invoke } from '../../src/shell/core';
import { installFakeBridge, removeFakeBridge } from '../fake-bridge';

afterEach(removeFakeBridge);

describe('invoke', () => {
  it('sends the command with its arguments and resolves with the value', async () => {
    const bridge = installFakeBridge('settings').handle('get_device_info', () => ({
      name: 'desk',
      platform: 'linux',
      version: '12',
    }));
    await expect(invoke('get_device_info')).resolves.toEqual({ name: 'desk', platform: 'linux', version: '12' });
    expect(bridge.calls).toEqual([{ cmd: 'get_device_info', args: {} }]);
  });

  it.each([
    'Command plugin:fs|read_file not allowed by ACL',
    'invalid args `title` for command `show_notification`: missing field `title`',
    'main webview window not found',
    '',
  ])('rejects with the native error text unchanged: %j', async (text) => {
    installFakeBridge('main').handle('show_notification', () => {
      throw text;
    });
    const failure = await invoke('show_notification', { title: 'Zorvu', body: 'x' }).catch((e: unknown) => e);
    expect(failure).toBe(text);
  });

  it('rejects an unknown command with the shell text', async () => {
    installFakeBridge('main');
    await expect(invoke('no_such_command')).rejects.toBe('command no_such_command not found');
  });

  it('rejects with a plain text outside the shell', async () => {
    await expect(invoke('plugin:app|version')).rejects.toBe(NO_BRIDGE);
  });
});
