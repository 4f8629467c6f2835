// The local backend for a run: in memory, with the control API, on the
// origin the front end's local profile bakes in (https://localhost:47443).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { backendBin, backendOrigin, backendPort, top } from './env.mjs';
import { Child, portAnswers } from './processes.mjs';
import { waitFor, within } from './wait.mjs';

export function anonKey() {
  const env = readFileSync(path.join(top, 'desktop/.env.local'), 'utf8');
  const key = /^VITE_SUPABASE_ANON_KEY=(.*)$/m.exec(env)?.[1]?.trim();
  if (!key) throw new Error('desktop/.env.local has no VITE_SUPABASE_ANON_KEY');
  return key;
}

export function tlsDir() {
  return execFileSync(path.join(top, 'scripts/local-tls'), ['dir'], { encoding: 'utf8' }).trim();
}

export class Backend {
  /** `dataDir`: keep the state there (so a stop and a new start keep accounts and channels); else in memory. */
  constructor(logFile, { dataDir } = {}) {
    this.logFile = logFile;
    this.dataDir = dataDir ?? null;
    this.child = null;
  }

  /** Starts the server; fails at once when the port is taken by anything else. */
  async start() {
    if (!process.env.NODE_EXTRA_CA_CERTS) throw new Error('NODE_EXTRA_CA_CERTS must name the local CA (tests/e2e/run sets it)');
    if (await portAnswers(backendPort)) {
      throw new Error(
        `port ${backendPort} is taken: the program's local build talks to ${backendOrigin}, so the e2e run needs that port free (is scripts/run or another backend running?)`,
      );
    }
    this.child = new Child(
      'zorvu-backend',
      backendBin,
      [...(this.dataDir ? ['--data-dir', this.dataDir] : ['--memory']), '--control', '--port', String(backendPort), '--anon-key', anonKey(), '--tls-dir', tlsDir()],
      { logFile: this.logFile },
    );
    await waitFor(
      'the backend to listen',
      () => {
        if (!this.child.running) throw new Error(`the backend exited: ${this.child.output.trim()}`);
        return this.child.output.includes(`listening on ${backendOrigin}`);
      },
      { timeout: 15000, interval: 50 },
    );
    await waitFor('the backend to answer', async () => (await fetch(`${backendOrigin}/help`)).ok, { timeout: 10000 });
  }

  async stop() {
    if (!this.child) return;
    const { code, signal } = await this.child.stop();
    this.child = null;
    return { code, signal };
  }

  /** A call of the control API; the JSON answer (null for 204). */
  async control(method, route, body) {
    const res = await within(
      10000,
      `control ${method} ${route}`,
      fetch(`${backendOrigin}/__control/${route}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    );
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status} ${text}`);
    return text === '' ? null : JSON.parse(text);
  }

  /** A call of the web service with a user's access token. */
  async api(method, route, accessToken, body) {
    const res = await within(
      10000,
      `${method} ${route}`,
      fetch(`${backendOrigin}${route}`, {
        method,
        headers: {
          authorization: `Bearer ${accessToken}`,
          ...(body === undefined ? {} : { 'content-type': 'application/json' }),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    );
    const text = await res.text();
    return { status: res.status, body: text === '' ? null : JSON.parse(text) };
  }
  /** The account's devices as the web service lists them to a session of the account. */
  async devices(accessToken) {
    const res = await this.api('GET', '/api/devices', accessToken);
    if (res.status !== 200) throw new Error(`GET /api/devices: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body.devices;
  }


  /** The newest one-time code for `email`, once the mailbox holds one (clear it first with clearMailbox). */
  async waitForCode(email) {
    return waitFor(`a one-time code for ${email}`, async () => {
      const { messages } = await this.control('GET', `mailbox?email=${encodeURIComponent(email)}`);
      return messages.filter((m) => m.kind === 'otp').at(-1)?.code;
    });
  }

  clearMailbox() {
    return this.control('DELETE', 'mailbox');
  }

  /** The requests the backend recorded (method, path, status). */
  async requests() {
    return (await this.control('GET', 'requests')).requests;
  }
}
