import { describe, expect, it, vi } from 'vitest';
import { readFile, readTextFile, writeFile } from '../../src/shell/fs';
import { NO_BRIDGE } from '../../src/shell/bridge';
import { installFakeBridge } from '../fake-bridge';

function stubFetch(response: () => Response | Promise<Response>) {
  const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => response());
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

function routeOf(url: string): { path: string; args: unknown } {
  const [path, query] = url.split('?');
  return { path, args: JSON.parse(new URLSearchParams(query).get('args') ?? 'null') };
}

describe('binary file bytes over the app scheme (no byte channel)', () => {
  it('readFile fetches the read route and resolves with the raw bytes', async () => {
    const bridge = installFakeBridge('send');
    const bytes = new Uint8Array([0, 1, 2, 253, 254, 255]);
    const fetchMock = stubFetch(() => new Response(bytes, { status: 200 }));
    const result = await readFile('/home/u/Pictures/a b&c.png', { baseDir: 'Home' });
    expect(result).toBeInstanceOf(Uint8Array);
    expect([...result]).toEqual([...bytes]);

    const [url, init] = fetchMock.mock.calls[0];
    expect(routeOf(url)).toEqual({
      path: '/__zorvu_ipc__/plugin:fs%7Cread_file',
      args: { path: '/home/u/Pictures/a b&c.png', options: { baseDir: 'Home' } },
    });
    expect(init?.method ?? 'GET').toBe('GET');
    expect(new Headers(init?.headers).get('Zorvu-Bridge-Key')).toBe(bridge.key); // made by the bridge
    expect(bridge.calls).toEqual([]); // nothing went through the JSON message channel
  });

  it('writeFile posts the bytes themselves as the body', async () => {
    const bridge = installFakeBridge('receive');
    const fetchMock = stubFetch(() => new Response('null', { status: 200 }));
    const bytes = new Uint8Array(70_000).map((_, i) => i % 256);
    await writeFile('/home/u/Downloads/zorvu-recv-1-a.bin', bytes);

    const [url, init] = fetchMock.mock.calls[0];
    expect(routeOf(url)).toEqual({
      path: '/__zorvu_ipc__/plugin:fs%7Cwrite_file',
      args: { path: '/home/u/Downloads/zorvu-recv-1-a.bin' },
    });
    expect(init?.method).toBe('POST');
    expect(new Headers(init?.headers).get('Content-Type')).toBe('application/octet-stream');
    expect(new Headers(init?.headers).get('Zorvu-Bridge-Key')).toBe(bridge.key);
    expect(init?.body).toBe(bytes);
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['read', () => readFile('/etc/shadow')],
    ['write', () => writeFile('/etc/passwd', new Uint8Array([1]))],
  ])('%s rejects with the error text of a refused request', async (_name, call) => {
    installFakeBridge('send');
    stubFetch(() => new Response('forbidden path: /etc', { status: 403, headers: { 'Content-Type': 'text/plain' } }));
    await expect(call()).rejects.toBe('forbidden path: /etc');
  });

  it('rejects with the web view message when the request cannot be made', async () => {
    installFakeBridge('send');
    stubFetch(() => Promise.reject(new TypeError('Load failed')));
    await expect(readFile('/tmp/x')).rejects.toBe('Load failed');
  });

  it('rejects with a plain text outside the shell and makes no request', async () => {
    const fetchMock = stubFetch(() => new Response(new Uint8Array([1])));
    await expect(readFile('/tmp/x')).rejects.toBe(NO_BRIDGE);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('text files go through the message channel', async () => {
    const bridge = installFakeBridge('receive').handle('plugin:fs|read_text_file', () => 'hello');
    await expect(readTextFile('/tmp/a.txt')).resolves.toBe('hello');
    expect(bridge.calls).toEqual([{ cmd: 'plugin:fs|read_text_file', args: { path: '/tmp/a.txt' } }]);
  });
});

describe('binary file bytes over the byte channel', () => {
  const refusal = { status: 403, body: 'forbidden path: /etc' };

  it('readFile asks the read route and resolves with the raw bytes, without fetch', async () => {
    const bytes = new Uint8Array([0, 1, 2, 253, 254, 255]);
    const bridge = installFakeBridge('send').useByteChannel(() => ({ status: 200, body: bytes }));
    const fetchMock = stubFetch(() => new Response('fetch was used', { status: 500 }));
    const result = await readFile('/home/u/Pictures/a b&c.png', { baseDir: 'Home' });
    expect(result).toBeInstanceOf(Uint8Array);
    expect([...result]).toEqual([...bytes]);

    expect(bridge.byteCalls).toHaveLength(1);
    const [call] = bridge.byteCalls;
    expect(routeOf(call.path)).toEqual({
      path: '/__zorvu_ipc__/plugin:fs%7Cread_file',
      args: { path: '/home/u/Pictures/a b&c.png', options: { baseDir: 'Home' } },
    });
    expect(call.method).toBe('GET');
    expect(call.body).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['a Uint8Array', new Uint8Array(70_000).map((_, i) => i % 256)],
    ['an ArrayBuffer', new Uint8Array([9, 8, 7]).buffer],
    ['no bytes', new Uint8Array(0)],
  ])('writeFile posts %s as the body', async (_name, data) => {
    const bridge = installFakeBridge('receive').useByteChannel(() => ({ status: 200, body: 'null' }));
    const fetchMock = stubFetch(() => new Response('fetch was used', { status: 500 }));
    await writeFile('/home/u/Downloads/zorvu-recv-1-a.bin', data, { createNew: true });

    const [call] = bridge.byteCalls;
    expect(routeOf(call.path)).toEqual({
      path: '/__zorvu_ipc__/plugin:fs%7Cwrite_file',
      args: { path: '/home/u/Downloads/zorvu-recv-1-a.bin', options: { createNew: true } },
    });
    expect(call.method).toBe('POST');
    expect([...(call.body ?? [])]).toEqual([...new Uint8Array(data)]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['read', () => readFile('/etc/shadow'), refusal, 'forbidden path: /etc'],
    ['write', () => writeFile('/etc/passwd', new Uint8Array([1])), refusal, 'forbidden path: /etc'],
    ['read without a text', () => readFile('/tmp/x'), { status: 500, body: '' }, 'HTTP 500'],
  ])('%s rejects with the error text of a refused call', async (_name, call, answer, text) => {
    installFakeBridge('send').useByteChannel(() => answer);
    await expect(call()).rejects.toBe(text);
  });

  it('rejects with the text of a failed channel as a string', async () => {
    const bridge = installFakeBridge('send');
    bridge.binary = () => Promise.reject(new Error('ipc failed: the page is gone'));
    await expect(readFile('/tmp/x')).rejects.toBe('ipc failed: the page is gone');
  });
});
