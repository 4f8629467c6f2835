import { describe, expect, it, vi } from 'vitest';
import { isNetworkOrConfigError, readJsonObject, timedFetch, timedFetchRead } from '../../src/session/network';

describe('isNetworkOrConfigError', () => {
  it.each([
    ['VITE_SUPABASE_URL is not set', true],
    ['Error: VITE_SUPABASE_ANON_KEY is not set', true],
    ['VITE_ZORVU_WEB_ORIGIN is not set', true],
    ['vite_supabase_url is not set', false],
    ['Failed to fetch', true],
    ['TypeError: FAILED TO FETCH (no answer within 15 s)', true],
    ['NetworkError when attempting to fetch resource.', true],
    ['Load failed', true],
    ['connect ECONNREFUSED 127.0.0.1:47443', true],
    ['ETIMEDOUT', true],
    ['getaddrinfo ENOTFOUND example.invalid', true],
    ['Socket Hang Up', true],
    ['', false],
    ['session_refresh_failed', false],
    ['Invalid Refresh Token: Already Used', false],
  ])('%j: %s', (message, expected) => {
    expect(isNetworkOrConfigError(message)).toBe(expected);
  });
});

describe('timedFetch', () => {
  it('hands back the whole answer, status and headers', async () => {
    vi.stubGlobal('fetch', async () => new Response('{"a":1}', { status: 418, headers: { 'X-Thing': 'y' } }));
    const response = await timedFetch('https://example.org/x');
    expect(response.status).toBe(418);
    expect(response.headers.get('x-thing')).toBe('y');
    expect(await response.json()).toEqual({ a: 1 });
  });

  it('keeps a bodiless status bodiless', async () => {
    vi.stubGlobal('fetch', async () => new Response(null, { status: 204 }));
    expect((await timedFetch('https://example.org/x')).status).toBe(204);
  });

  it.each([
    ['the web view', new TypeError('Load failed'), 'Failed to fetch (Load failed)'],
    ['Node', Object.assign(new TypeError('fetch failed'), { cause: { code: 'ECONNREFUSED' } }), 'Failed to fetch (fetch failed: ECONNREFUSED)'],
    ['a browser that says so already', new TypeError('Failed to fetch'), 'Failed to fetch'],
  ])('a request without an answer fails as a network error (%s)', async (_name, thrown, message) => {
    vi.stubGlobal('fetch', async () => {
      throw thrown;
    });
    const failure = await timedFetch('https://example.org/x').catch((err: unknown) => err);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe(message);
    expect(isNetworkOrConfigError(message)).toBe(true);
  });

  it('gives up after its time limit, also while the body is still coming', async () => {
    vi.useFakeTimers();
    let seen: AbortSignal | undefined;
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => {
      seen = init.signal!;
      return new Promise((_resolve, reject) => seen!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    });
    const pending = timedFetch('https://example.org/x', {}, 2_000).catch((err: Error) => err.message);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(seen!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toBe('Failed to fetch (no answer within 2 s)');
  });

  it("a caller's own abort stays an abort", async () => {
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('stop', 'AbortError')))),
    );
    const controller = new AbortController();
    const pending = timedFetch('https://example.org/x', { signal: controller.signal }).catch((err: Error) => err.name);
    controller.abort();
    expect(await pending).toBe('AbortError');
  });
});

describe('timedFetchRead', () => {
  it('hands the response over as it came, its body unread', async () => {
    const answer = new Response('abc', { status: 200 });
    vi.stubGlobal('fetch', async () => answer);
    const seen = await timedFetchRead('https://example.org/x', {}, 1_000, async (response) => response);
    expect(seen).toBe(answer);
    expect(seen.bodyUsed).toBe(false);
  });

  it('its limit covers the reading: a body that stops coming fails as a network error', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      signal = init.signal!;
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          controller.enqueue(new Uint8Array(8));
          signal!.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
        },
      });
      return new Response(body, { status: 200 });
    });
    const pending = timedFetchRead('https://example.org/x', {}, 3_000, (response) => response.arrayBuffer()).catch((err: Error) => err);
    await vi.advanceTimersByTimeAsync(3_000);
    const failure = await pending;
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe('Failed to fetch (no answer within 3 s)');
  });

  it('a body that breaks off fails as a network error', async () => {
    vi.stubGlobal('fetch', async () => {
      const body = new ReadableStream<Uint8Array>({
        pull(controller) {
          controller.error(new TypeError('Load failed'));
        },
      });
      return new Response(body, { status: 200 });
    });
    const failure = await timedFetchRead('https://example.org/x', {}, 1_000, (response) => response.arrayBuffer()).catch((err: Error) => err);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toMatch(/^Failed to fetch \(.*Load failed/);
  });
});

describe('readJsonObject', () => {
  it.each([
    ['{"error":"x"}', { error: 'x' }],
    ['', {}],
    ['<html>busy</html>', {}],
    ['null', {}],
    ['[1]', {}],
    ['"text"', {}],
    ['12', {}],
  ])('%j reads as %j', async (body, expected) => {
    expect(await readJsonObject(new Response(body))).toEqual(expected);
  });
});
