import { describe, expect, it, vi } from 'vitest';
import { NO_BRIDGE } from '../../src/shell/bridge';
import { WORKER_BUFFER_BYTES, errorText, invoke, newBuffer } from '../../src/shell/core';
import { installFakeBridge } from '../fake-bridge';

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

// Every window shows a failure through this text: an error thrown on the
// page, the string the native side rejected with, or any other value.
describe('errorText', () => {
  it.each([
    ['an Error', new Error('Transfer not found.'), 'Transfer not found.'],
    ['a TypeError of a request without an answer', new TypeError('Load failed'), 'Load failed'],
    ['an Error without a message', new Error(), ''],
    ['a string the native side rejected with', 'Command plugin:fs|write_file not allowed by ACL', 'Command plugin:fs|write_file not allowed by ACL'],
    ['an empty string', '', ''],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['an object with a message that is no Error', { message: 'not read' }, '[object Object]'],
    ['an object with a text of its own', { toString: () => 'custom text' }, 'custom text'],
    ['an object that cannot be turned into text', Object.create(null) as object, '[object Object]'],
  ])('%s gives its text', (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('newBuffer', () => {
  /** A stand-in Worker that makes buffers as the buffer worker does, its answers transferred. */
  function installBufferWorker({ failToStart = false } = {}) {
    const made: { url: string; size: number }[] = [];
    let terminated = 0;
    class StandInWorker {
      onmessage: ((event: MessageEvent) => void) | null = null;
      onerror: ((event: ErrorEvent) => void) | null = null;
      constructor(private readonly url: URL) {}
      postMessage(size: number) {
        made.push({ url: String(this.url), size });
        setTimeout(() => {
          if (failToStart) return this.onerror?.(Object.assign(new Event('error'), { message: '' }) as ErrorEvent);
          const buffer = new ArrayBuffer(size);
          this.onmessage?.({ data: structuredClone(buffer, { transfer: [buffer] }) } as MessageEvent);
        }, 0);
      }
      terminate() {
        terminated += 1;
      }
    }
    vi.stubGlobal('Worker', StandInWorker);
    return { made, terminated: () => terminated };
  }

  it('makes a large buffer in a worker of its own, ended with its answer; a small one at once', async () => {
    const worker = installBufferWorker();
    const large = await newBuffer(WORKER_BUFFER_BYTES + 3);
    expect(large.byteLength).toBe(WORKER_BUFFER_BYTES + 3);
    expect(new Uint8Array(large).every((b) => b === 0)).toBe(true);
    expect(worker.made).toEqual([{ url: expect.stringMatching(/\/buffer-worker\.ts\b/), size: WORKER_BUFFER_BYTES + 3 }]);
    expect(worker.terminated()).toBe(1);

    expect((await newBuffer(WORKER_BUFFER_BYTES - 1)).byteLength).toBe(WORKER_BUFFER_BYTES - 1);
    expect(worker.made).toHaveLength(1);
  });

  it('rejects when the worker does not start, and with the engine\'s text for a size it refuses', async () => {
    const worker = installBufferWorker({ failToStart: true });
    await expect(newBuffer(WORKER_BUFFER_BYTES)).rejects.toBe('buffer worker failed: the worker did not start');
    expect(worker.terminated()).toBe(1);
    await expect(newBuffer(-1)).rejects.toThrow(RangeError);
  });
});
