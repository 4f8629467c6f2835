// Fixtures of the session tests: the store plug-in over one in-memory file
// (shared by every window of the process, as the shell keeps it), access
// tokens with a chosen expiry, and a fake fetch that answers like the web
// service and the hosted backend's auth API.

import { isDeepStrictEqual } from 'node:util';
import { vi } from 'vitest';
import type { FakeBridge } from '../fake-bridge';

type StoreOp = 'load' | 'get' | 'set' | 'delete' | 'save';

/**
 * One store file: what is set (in memory) and what was last saved. A
 * compare-and-set (`ifEquals`) stores and saves; a get with `latest` reads
 * the memory, as no other copy of the program writes here.
 */
export class FakeStoreFile {
  readonly values = new Map<string, unknown>();
  saved: Record<string, unknown> = {};
  saves = 0;
  /** Makes an operation fail with the text, as the plug-in reports it. */
  readonly failures: Partial<Record<StoreOp, string>> = {};

  constructor(initial: Record<string, unknown> = {}) {
    for (const [key, value] of Object.entries(initial)) this.values.set(key, value);
    this.saved = { ...initial };
  }

  install(bridge: FakeBridge): FakeBridge {
    const op = <T>(name: StoreOp, run: (args: Record<string, unknown>) => T) => (args: Record<string, unknown>) => {
      const failure = this.failures[name];
      if (failure !== undefined) throw failure;
      return run(args);
    };
    return bridge
      .handle('plugin:store|load', op('load', () => 7))
      .handle('plugin:store|get', op('get', (a) => [this.values.get(a.key as string) ?? null, this.values.has(a.key as string)]))
      .handle(
        'plugin:store|set',
        op('set', (a) => {
          const key = a.key as string;
          if (a.ifEquals !== undefined) {
            // A compare-and-set saves what it stores, as the plug-in does.
            if (!this.values.has(key) || !isDeepStrictEqual(this.values.get(key), a.ifEquals)) {
              return [false, this.values.get(key) ?? null, this.values.has(key)];
            }
            this.values.set(key, a.value);
            this.saves += 1;
            this.saved = Object.fromEntries(this.values);
            return [true, a.value, true];
          }
          if (a.ifAbsent && this.values.has(key)) return this.values.get(key);
          this.values.set(key, a.value);
          return a.ifAbsent ? a.value : null;
        }),
      )
      .handle('plugin:store|delete', op('delete', (a) => this.values.delete(a.key as string)))
      .handle(
        'plugin:store|save',
        op('save', () => {
          this.saves += 1;
          this.saved = Object.fromEntries(this.values);
          return null;
        }),
      );
  }
}

const base64Url = (text: string) => btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

/** An unsigned JWT with the payload; only its `exp` is ever read. */
export function jwt(payload: Record<string, unknown>): string {
  return `${base64Url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${base64Url(JSON.stringify(payload))}.c2ln`;
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);

/** An access token with this many seconds left. */
export function tokenExpiringIn(seconds: number, tag = 'a'): string {
  return jwt({ sub: 'user-1', exp: nowSeconds() + seconds, tag });
}

export const USER = { id: 'user-1', email: 'ada@example.org' };

export type TestUser = { id: string; email: string | null };

export function storedSession(accessSeconds: number, refreshToken = 'rt-1', user: TestUser = USER) {
  return { access_token: tokenExpiringIn(accessSeconds, refreshToken), refresh_token: refreshToken, user: { ...user } };
}

/** The body the auth API answers a refresh or a code check with. */
export function authSessionBody(refreshToken: string, accessSeconds = 3600, user: TestUser = USER) {
  return {
    access_token: tokenExpiringIn(accessSeconds, refreshToken),
    refresh_token: refreshToken,
    token_type: 'bearer',
    expires_in: accessSeconds,
    expires_at: nowSeconds() + accessSeconds,
    user: { id: user.id, aud: 'authenticated', role: 'authenticated', email: user.email },
  };
}

export interface SentRequest {
  method: string;
  url: URL;
  headers: Record<string, string>;
  body: string;
}

export type Route = (request: SentRequest) => Response | Promise<Response>;

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/**
 * Replaces fetch. Each request goes to the route of its method and path
 * ("POST /auth/v1/token"); a request without a route fails the way a
 * request without an answer does.
 */
export function installFakeFetch(routes: Record<string, Route>) {
  const requests: SentRequest[] = [];
  const fetchMock = vi.fn(async (input: string | URL | Request, init: RequestInit = {}) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((value, key) => {
      headers[key.toLowerCase()] = value;
    });
    const request = { method: init.method ?? 'GET', url, headers, body: typeof init.body === 'string' ? init.body : '' };
    requests.push(request);
    const route = routes[`${request.method} ${url.pathname}`];
    if (!route) throw new TypeError('Load failed');
    return route(request);
  });
  vi.stubGlobal('fetch', fetchMock);
  return {
    requests,
    /** The requests sent to one method and path. */
    to: (methodAndPath: string) => requests.filter((r) => `${r.method} ${r.url.pathname}` === methodAndPath),
    routes,
  };
}

/** A promise and the functions that settle it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
