// Child processes of the run: started with their output in a log file,
// stopped by their own pid (SIGTERM, then SIGKILL after a grace period).
import { spawn } from 'node:child_process';
import { createWriteStream, readdirSync, readlinkSync } from 'node:fs';
import net from 'node:net';
import { within } from './wait.mjs';

export class Child {
  constructor(name, command, args, { env, logFile, cwd } = {}) {
    this.name = name;
    this.logFile = logFile;
    this.output = '';
    this.process = spawn(command, args, { env: env ?? process.env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    const log = logFile ? createWriteStream(logFile, { flags: 'a' }) : null;
    const take = (chunk) => {
      const text = chunk.toString();
      this.output += text;
      if (this.output.length > 4_000_000) this.output = this.output.slice(-2_000_000);
      // The program's helpers (the engine's processes) share its output and
      // may write after it exited: the log takes all until the pipes close.
      if (log && !log.writableEnded) log.write(text);
    };
    this.process.stdout.on('data', take);
    this.process.stderr.on('data', take);
    this.process.on('close', () => log?.end());
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        resolve({ code, signal });
      });
      this.process.on('error', (err) => {
        take(`${name}: ${err.message}\n`);
        log?.end();
        resolve({ code: null, signal: null, error: err });
      });
    });
  }

  get pid() {
    return this.process.pid;
  }

  get running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  /** The exit status within `ms`, or a failure naming this process. */
  waitExit(ms) {
    return within(ms, `${this.name} to exit`, this.exited);
  }

  async stop(grace = 5000) {
    if (!this.running) return this.exited;
    this.process.kill('SIGTERM');
    try {
      return await within(grace, `${this.name} to stop`, this.exited);
    } catch {
      this.process.kill('SIGKILL');
      return this.exited;
    }
  }
}

/** A TCP port on the loopback interface that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Whether something accepts connections on 127.0.0.1:port. */
export function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(1000);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('timeout', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(false));
  });
}

/** The pids of the running processes whose executable is `file` (this user's), in /proc's order. */
export function pidsOfExecutable(file) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === file) pids.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return pids;
}

/** The pid of the running process whose executable is `file` (one of this user's), or null. */
export function pidOfExecutable(file) {
  return pidsOfExecutable(file)[0] ?? null;
}

/** Whether process `pid` still runs. */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
