// Fixtures of the transfer tests: the object store settings (build settings
// and the run-time credentials file read through the fs plug-in), a fake
// fetch that answers the web service, the backend's tables and the object
// store from one in-memory world, and small helpers.

import { vi } from 'vitest';
import type { FakeBridge } from '../fake-bridge';

export const ENDPOINT = 'https://store.example/storage/v1/s3';
export const REGION = 'ap-southeast-2';
export const ACCESS_KEY = '0123456789abcdef0123456789abcdef';
export const SECRET_KEY = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
export const WEB_ORIGIN = 'https://web.example';

export const CREDENTIALS_FILE = `VITE_BUCKET_ACCESS_KEY=${ACCESS_KEY}\nVITE_BUCKET_SECRET_KEY=${SECRET_KEY}\n`;

/**
 * The object store's settings: the two build settings, and the credentials
 * file in the AppConfig folder (a thrown text is the shell's refusal).
 */
export function installObjectStoreSettings(
  bridge: FakeBridge,
  { endpoint = ENDPOINT, region = REGION, credentials = CREDENTIALS_FILE }: { endpoint?: string; region?: string; credentials?: string | (() => string) } = {},
): void {
  vi.stubEnv('VITE_BUCKET_ENDPOINT', endpoint);
  vi.stubEnv('VITE_BUCKET_REGION', region);
  bridge.handle('plugin:fs|read_text_file', (args) => {
    const options = args.options as { baseDir?: string } | undefined;
    if (args.path !== 'bucket-credentials.env' || options?.baseDir !== 'AppConfig') throw `no such file: ${String(args.path)}`;
    return typeof credentials === 'function' ? credentials() : credentials;
  });
}

export interface SentRequest {
  method: string;
  url: URL;
  headers: Record<string, string>;
  body: Uint8Array;
  text: string;
}

export type FetchHandler = (request: SentRequest) => Response | Promise<Response>;

/**
 * Replaces fetch with the handler; records every request, whether it came
 * as a Request (signed object store requests) or as a URL with init.
 */
export function installFakeFetch(handler: FetchHandler) {
  const requests: SentRequest[] = [];
  const fetchMock = vi.fn(async (input: string | URL | Request, init: RequestInit = {}) => {
    const request = input instanceof Request ? input : new Request(String(input), init);
    const headers: Record<string, string> = {};
    request.headers.forEach((value, key) => {
      headers[key.toLowerCase()] = value;
    });
    const body = new Uint8Array(await request.arrayBuffer());
    const sent = { method: request.method, url: new URL(request.url), headers, body, text: new TextDecoder().decode(body) };
    requests.push(sent);
    return handler(sent);
  });
  vi.stubGlobal('fetch', fetchMock);
  return {
    requests,
    to: (methodAndPath: string) => requests.filter((r) => `${r.method} ${r.url.pathname}` === methodAndPath),
  };
}

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/** Records the delay of every timer and runs the short ones at once (the long ones are time limits). */
export function fastTimers(longerThanMs = 60_000) {
  const delays: number[] = [];
  const real = globalThis.setTimeout;
  vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: () => void, ms?: number) => {
    delays.push(ms ?? 0);
    return real(fn, (ms ?? 0) > longerThanMs ? ms : 0);
  }) as typeof setTimeout);
  return { waits: () => delays.filter((ms) => ms <= longerThanMs) };
}

/**
 * Makes Headers iterate as the Fetch standard (and the web view) does:
 * lower-cased names, sorted. happy-dom keeps each name's case and the order
 * of insertion, and the request signer lists the headers it signs by
 * iterating them.
 */
export function useStandardHeaders(): void {
  const Base = globalThis.Headers;
  if ('standard' in Base) return;
  class StandardHeaders extends Base {
    static readonly standard = true;
    private pairs(): [string, string][] {
      const pairs: [string, string][] = [];
      super.forEach((value, name) => pairs.push([name.toLowerCase(), value]));
      return pairs.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    }
    override forEach(callback: (value: string, name: string, parent: Headers) => void, thisArg?: unknown): void {
      for (const [name, value] of this.pairs()) callback.call(thisArg, value, name, this);
    }
    override keys() {
      return this.pairs().map(([name]) => name)[Symbol.iterator]() as ReturnType<Headers['keys']>;
    }
    override values() {
      return this.pairs().map(([, value]) => value)[Symbol.iterator]() as ReturnType<Headers['values']>;
    }
    override entries() {
      return this.pairs()[Symbol.iterator]() as ReturnType<Headers['entries']>;
    }
    override [Symbol.iterator]() {
      return this.entries();
    }
  }
  vi.stubGlobal('Headers', StandardHeaders);
}

/** A device as the web service lists it. */
export function device(id: string, name: string, publicKey: string | null, extra: Record<string, unknown> = {}) {
  return { id, name, type: 'desktop', platform: 'linux', last_seen: '2025-01-01T00:00:00Z', is_active: true, public_key: publicKey, ...extra };
}

/**
 * The web service and the object store in memory, answering through one
 * fake fetch. Hooks replace an answer for one request kind.
 */
export class FakeServices {
  readonly objects = new Map<string, Uint8Array>();
  readonly posted: Record<string, unknown>[] = [];
  /** The raw text of every posted body, in order. */
  readonly postedText: string[] = [];
  devices: unknown[] = [];
  transfers: unknown[] = [];
  onPost: (body: Record<string, unknown>, request: SentRequest) => Response | Promise<Response> = () =>
    json({ transfer: { id: `t-${this.posted.length}`, status: 'completed' } }, 201);
  onObject: ((request: SentRequest) => Response | Promise<Response> | undefined) | null = null;
  fetch!: ReturnType<typeof installFakeFetch>;

  install(): this {
    this.fetch = installFakeFetch((request) => this.answer(request));
    return this;
  }

  private async answer(request: SentRequest): Promise<Response> {
    const { url } = request;
    if (url.href.startsWith(`${ENDPOINT}/`)) {
      const answered = this.onObject?.(request);
      if (answered) return answered;
      const key = decodeURIComponent(url.pathname.slice(new URL(ENDPOINT).pathname.length + 1));
      if (request.method === 'PUT') this.objects.set(key, request.body);
      if (request.method === 'DELETE') this.objects.delete(key);
      if (request.method === 'GET') {
        const object = this.objects.get(key);
        return object ? new Response(object as BodyInit, { status: 200 }) : new Response('<Error><Code>NoSuchKey</Code></Error>', { status: 404 });
      }
      return new Response(null, { status: request.method === 'DELETE' ? 204 : 200 });
    }
    if (url.origin === WEB_ORIGIN) {
      if (request.method === 'POST' && url.pathname === '/api/transfers') {
        const body = JSON.parse(request.text) as Record<string, unknown>;
        this.posted.push(body);
        this.postedText.push(request.text);
        return this.onPost(body, request);
      }
      if (request.method === 'GET' && url.pathname === '/api/devices') return json({ devices: this.devices });
      if (request.method === 'GET' && url.pathname === '/api/transfers') {
        const limit = Number(url.searchParams.get('limit'));
        const offset = Number(url.searchParams.get('offset'));
        return json({ transfers: this.transfers.slice(offset, offset + limit) });
      }
    }
    throw new TypeError('Load failed');
  }

  /** The requests that went to the object store, as "METHOD key". */
  objectRequests(): string[] {
    return this.fetch.requests
      .filter((r) => r.url.href.startsWith(`${ENDPOINT}/`))
      .map((r) => `${r.method} ${decodeURIComponent(r.url.pathname.slice(new URL(ENDPOINT).pathname.length + 1))}`);
  }
}
