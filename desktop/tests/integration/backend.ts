// Starts the local backend for one test file: in memory, on a free port,
// with the control API, and points the front end's build settings at it.

import { spawn, type ChildProcess } from 'node:child_process';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, vi } from 'vitest';

const desktopDir = resolve(__dirname, '../..');
const top = resolve(desktopDir, '..');

/** The backend executable: $ZORVU_BACKEND_BIN, else the one of the build folder. */
export const backendExecutable =
  process.env.ZORVU_BACKEND_BIN || resolve(process.env.ZORVU_BUILD_DIR || resolve(top, 'build'), 'backend/zorvu-backend');

export const backendBuilt = existsSync(backendExecutable);

/** A build setting of the local profile. */
export function localSetting(name: string): string {
  const line = readFileSync(resolve(desktopDir, '.env.local'), 'utf8')
    .split(/\r?\n/)
    .find((l) => l.startsWith(`${name}=`));
  if (!line) throw new Error(`${name} is missing from desktop/.env.local`);
  return line.slice(name.length + 1).trim();
}

export interface Backend {
  origin: string;
  /** Calls the control API; resolves with the JSON answer (null for an empty one), rejects on a non-2xx status. */
  control<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  /** The newest one-time code mailed to the address. */
  latestCode(email: string): Promise<string>;
  stop(): Promise<void>;
}

const START_DEADLINE_MS = 15_000;

function waitForOrigin(child: ChildProcess): Promise<string> {
  return new Promise((resolveOrigin, reject) => {
    let output = '';
    const timer = setTimeout(() => fail(new Error(`the backend did not start within ${START_DEADLINE_MS} ms`)), START_DEADLINE_MS);
    const fail = (err: Error) => {
      clearTimeout(timer);
      child.kill('SIGTERM');
      reject(err);
    };
    child.stdout!.on('data', (chunk: Buffer) => {
      output += chunk.toString();
      const match = /zorvu-backend listening on (https:\/\/localhost:\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolveOrigin(match[1]);
      }
    });
    child.once('exit', (code) => fail(new Error(`the backend ended with ${code} before it listened`)));
    child.once('error', fail);
  });
}

export async function startBackend(): Promise<Backend> {
  const tlsDir = execFileSync(resolve(top, 'scripts/local-tls'), ['dir'], { encoding: 'utf8' }).trim();
  const anonKey = localSetting('VITE_SUPABASE_ANON_KEY');
  const child = spawn(
    backendExecutable,
    ['--memory', '--port', '0', '--control', '--anon-key', anonKey, '--tls-dir', tlsDir],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const origin = await waitForOrigin(child);
  child.stdout!.resume();

  vi.stubEnv('VITE_SUPABASE_URL', origin);
  vi.stubEnv('VITE_SUPABASE_ANON_KEY', anonKey);
  vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', origin);

  const control = async <T,>(method: string, path: string, body?: unknown): Promise<T> => {
    const response = await fetch(`${origin}/__control/${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`control ${method} ${path}: ${response.status} ${text}`);
    return (text ? JSON.parse(text) : null) as T;
  };

  return {
    origin,
    control,
    async latestCode(email) {
      const { messages } = await control<{ messages: { code: string }[] }>('GET', `mailbox?email=${encodeURIComponent(email)}`);
      if (messages.length === 0) throw new Error(`no code was mailed to ${email}`);
      return messages[messages.length - 1].code;
    },
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
      }),
  };
}

/**
 * The backend of one describe block: started before its first test and
 * stopped after its last. Call it in the block; the object it returns stands
 * for the running backend inside the tests and the hooks registered after it.
 */
export function useLocalBackend(): Backend {
  let started: Backend | undefined;
  beforeAll(async () => {
    started = await startBackend();
  });
  afterAll(async () => {
    await started?.stop();
  });
  const running = (): Backend => {
    if (!started) throw new Error('the local backend is not running');
    return started;
  };
  return {
    get origin() {
      return running().origin;
    },
    control: <T,>(method: string, path: string, body?: unknown) => running().control<T>(method, path, body),
    latestCode: (email: string) => running().latestCode(email),
    stop: () => running().stop(),
  };
}
