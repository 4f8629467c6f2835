// Fixtures of the transfer tests: the object store settings (build settings
// and the run-time credentials file read through the fs plug-in), a fake
// fetch that answers the web service, the backend's tables and the object
// store from one in-memory world, and small helpers.

import { vi } from 'vitest';
import { encryptFileBytes } from '../../src/transfer/file-cipher';
import { runCipherRequest, type CipherRequest } from '../../src/transfer/secretbox-in-place';
import type { FakeBridge } from '../fake-bridge';

export const ENDPOINT = 'https://store.example/storage/v1/s3';
export const REGION = 'ap-southeast-2';
export const ACCESS_KEY = '0123456789abcdef0123456789abcdef';
export const SECRET_KEY = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
export const WEB_ORIGIN = 'https://web.example';
export const BACKEND_URL = 'https://backend.example';
export const ANON_KEY = 'sb_publishable_test';

/** The build settings of the web service and the hosted backend. */
export function installServiceSettings(): void {
  vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', WEB_ORIGIN);
  vi.stubEnv('VITE_SUPABASE_URL', BACKEND_URL);
  vi.stubEnv('VITE_SUPABASE_ANON_KEY', ANON_KEY);
}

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
  /** Rows of the backend's tables, by table name. */
  readonly tables: Record<string, Record<string, unknown>[]> = { transfers: [], devices: [] };
  /** The user the backend's auth API answers for any token. */
  user: Record<string, unknown> | null = { id: 'user-1', aud: 'authenticated', role: 'authenticated', email: 'ada@example.org' };
  /** Files the fs plug-in's binary routes read from and write to, by path. */
  readonly files = new Map<string, Uint8Array>();
  onBackend: ((request: SentRequest) => Response | Promise<Response> | undefined) | null = null;
  onPost: (body: Record<string, unknown>, request: SentRequest) => Response | Promise<Response> = () =>
    json({ transfer: { id: `t-${this.posted.length}`, status: 'completed' } }, 201);
  onObject: ((request: SentRequest) => Response | Promise<Response> | undefined) | null = null;
  onWeb: ((request: SentRequest) => Response | Promise<Response> | undefined) | null = null;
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
    if (url.pathname.startsWith('/__zorvu_ipc__/')) return this.fileRoute(request);
    if (url.origin === BACKEND_URL) {
      const answered = this.onBackend?.(request);
      if (answered) return answered;
      return this.backend(request);
    }
    if (url.origin === WEB_ORIGIN) {
      const answered = this.onWeb?.(request);
      if (answered) return answered;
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

  private fileRoute(request: SentRequest): Response {
    const args = JSON.parse(request.url.searchParams.get('args') ?? '{}') as { path: string; options?: { createNew?: boolean } };
    if (request.url.pathname.endsWith('read_file')) {
      const file = this.files.get(args.path);
      return file ? new Response(file as BodyInit, { status: 200 }) : new Response(`failed to open file at path: ${args.path}`, { status: 404 });
    }
    if (args.options?.createNew && this.files.has(args.path)) return new Response(`failed to write ${args.path}: File exists`, { status: 500 });
    this.files.set(args.path, request.body);
    return new Response('null', { status: 200 });
  }

  /** The hosted backend: the signed-in user, and equality reads of its tables. */
  private backend(request: SentRequest): Response {
    const { pathname, searchParams } = request.url;
    if (pathname === '/auth/v1/user') {
      return this.user ? json(this.user) : json({ code: 403, error_code: 'bad_jwt', msg: 'invalid JWT' }, 403);
    }
    const table = /^\/rest\/v1\/(\w+)$/.exec(pathname)?.[1];
    if (request.method === 'GET' && table && this.tables[table]) {
      let rows = this.tables[table];
      for (const [key, value] of searchParams) {
        if (value.startsWith('eq.')) rows = rows.filter((row) => String(row[key]) === value.slice(3));
      }
      const columns = (searchParams.get('select') ?? '*').split(',').map((c) => c.trim());
      const limit = Number(searchParams.get('limit') ?? rows.length);
      const shaped = rows.slice(0, limit).map((row) => (columns.includes('*') ? row : Object.fromEntries(columns.map((c) => [c, row[c] ?? null]))));
      return json(shaped);
    }
    return json({ message: 'not found' }, 404);
  }

  /** The requests that went to the object store, as "METHOD key". */
  objectRequests(): string[] {
    return this.fetch.requests
      .filter((r) => r.url.href.startsWith(`${ENDPOINT}/`))
      .map((r) => `${r.method} ${decodeURIComponent(r.url.pathname.slice(new URL(ENDPOINT).pathname.length + 1))}`);
  }
}

/** A file encrypted by the file cipher. */
export function sealedFile(bytes: Uint8Array) {
  return encryptFileBytes(bytes);
}

interface Posted {
  url: string;
  type: string | undefined;
  op: CipherRequest['op'];
  size?: number;
  transfer: Transferable[];
}

/**
 * A stand-in Worker running the cipher worker's request handler: messages
 * cross by structured clone with their transfer list (a transferred buffer
 * is detached on the sending side), the answer comes in a later task.
 */
export function installWorker({ failToStart = false } = {}) {
  const posted: Posted[] = [];
  let terminated = 0;
  class StandInWorker {
    onmessage: ((event: MessageEvent) => void) | null = null;
    onerror: ((event: ErrorEvent) => void) | null = null;
    constructor(
      private readonly url: URL,
      private readonly options?: WorkerOptions,
    ) {}
    postMessage(message: CipherRequest, transfer: Transferable[]) {
      posted.push({ url: String(this.url), type: this.options?.type, op: message.op, size: message.op === 'alloc' ? message.size : undefined, transfer });
      const received = structuredClone(message, { transfer });
      setTimeout(() => {
        if (failToStart) {
          this.onerror?.(Object.assign(new Event('error'), { message: 'refused by the policy' }) as ErrorEvent);
          return;
        }
        const reply = runCipherRequest(received);
        this.onmessage?.({ data: structuredClone(reply, { transfer: 'buffer' in reply ? [reply.buffer] : [] }) } as MessageEvent);
      }, 0);
    }
    terminate() {
      terminated += 1;
    }
  }
  vi.stubGlobal('Worker', StandInWorker);
  return { posted, terminated: () => terminated };
}

/**
 * ArrayBuffer's `transfer` as the web view has it, where this Node has
 * none: a new buffer of the length asked holding as many of the first
 * bytes, and the buffer itself detached (empty from then on). Gives the
 * undoing, and the buffers emptied by a transfer to no length.
 */
export function installBufferTransfer(): { undo: () => void; emptied: ArrayBuffer[] } {
  const proto = ArrayBuffer.prototype as ArrayBuffer & { transfer?: (length?: number) => ArrayBuffer };
  const own = Object.getOwnPropertyDescriptor(proto, 'transfer');
  const native = own?.value as ((this: ArrayBuffer, length?: number) => ArrayBuffer) | undefined;
  const emptied: ArrayBuffer[] = [];
  Object.defineProperty(proto, 'transfer', {
    configurable: true,
    writable: true,
    value(this: ArrayBuffer, length = this.byteLength) {
      if (length === 0) emptied.push(this);
      if (native) return native.call(this, length);
      const moved = new ArrayBuffer(length);
      new Uint8Array(moved).set(new Uint8Array(this, 0, Math.min(length, this.byteLength)));
      structuredClone(this, { transfer: [this] });
      return moved;
    },
  });
  return { undo: () => (own ? Object.defineProperty(proto, 'transfer', own) : delete proto.transfer), emptied };
}
