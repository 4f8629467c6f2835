import { afterEach, describe, expect, it } from 'vitest';
import { initDesktopAuthDeepLink } from '../src/deep-link-auth';
import { installFakeBridge, removeFakeBridge } from './fake-bridge';

afterEach(removeFakeBridge);

describe('initDesktopAuthDeepLink', () => {
  it.each([[null], [[]], [['zorvu://auth?code=abc']]])(
    'reads the start links once (%j) and then listens for later ones',
    async (start) => {
      const bridge = installFakeBridge('main').handle('plugin:deep-link|get_current', () => start);
      await initDesktopAuthDeepLink();
      expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:deep-link|get_current', 'plugin:event|listen']);
      expect(bridge.listeners.map((l) => l.event)).toEqual(['deep-link://new-url']);
    },
  );

  it.each([
    ['reading the start links', 'plugin:deep-link|get_current'],
    ['registering the listener', 'plugin:event|listen'],
  ])('rejects when %s fails', async (_name, cmd) => {
    installFakeBridge('main')
      .handle('plugin:deep-link|get_current', () => null)
      .handle(cmd, () => {
        throw `Command ${cmd} not allowed by ACL`;
      });
    await expect(initDesktopAuthDeepLink()).rejects.toBe(`Command ${cmd} not allowed by ACL`);
  });
});
