// Starts one backend per test file (in memory, free port, control API on)
// and offers small helpers around it.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

// Node 20 has no WebSocket of its own; the realtime client looks for a global one.
if (typeof globalThis.WebSocket === 'undefined') globalThis.WebSocket = WebSocket;

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../../..');

export function anonKeyFromEnvFile() {
  const text = readFileSync(resolve(top, 'desktop/.env.local'), 'utf8');
  const line = text.split('\n').find((l) => l.startsWith('VITE_SUPABASE_ANON_KEY='));
  return line.slice('VITE_SUPABASE_ANON_KEY='.length).trim();
}

export async function startServer({ extraArgs = [], dataDir, control: withControl = true, env } = {}) {
  const bin = process.env.ZORVU_BACKEND_BIN ?? resolve(top, 'build/backend/zorvu-backend');
  const anonKey = anonKeyFromEnvFile();
  const args = ['--port', '0', '--anon-key', anonKey, ...(withControl ? ['--control'] : []), ...extraArgs];
  args.push(...(dataDir ? ['--data-dir', dataDir] : ['--memory']));
  if (process.env.ZORVU_TLS_DIR) args.push('--tls-dir', process.env.ZORVU_TLS_DIR);
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let output = '';
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`backend did not start: ${output}`)), 10000);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/listening on (https:\/\/localhost:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => (output += c));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code}: ${output}`));
    });
  });
  const exited = new Promise((r) => child.on('exit', r));
  const control = async (path, { method = 'POST', body } = {}) => {
    const res = await fetch(`${url}/__control/${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const data = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`control ${path}: ${res.status} ${text}`);
    return data;
  };
  return {
    url,
    anonKey,
    pid: child.pid,
    control,
    output: () => output,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
    // Ends the server at once, as a crash does: nothing of its own clean-up runs.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Polls `check` until it returns a truthy value or the deadline passes.
export async function waitFor(check, { timeoutMs = 5000, intervalMs = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
