// A stand-in for the object the native shell injects as window.__ZORVU_IPC__.
// It models one web view: commands answer asynchronously after a JSON round
// trip (as the real message handler does), and the event plug-in keeps this
// view's listeners and delivers through onEvent like the shell.

import type { BinaryInit, EventDelivery, OsInfo, ZorvuIpc } from '../src/shell/bridge';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeListener {
  eventId: number;
  event: string;
  target?: string;
  handler: number;
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** What the shell answers one call of its byte channel: the status and the bytes or error text. */
export interface ByteAnswer {
  status: number;
  body: Uint8Array | string;
}
export type ByteHandler = (path: string, method: string, body: Uint8Array | null) => ByteAnswer | Promise<ByteAnswer>;

export interface ByteCall {
  path: string;
  method: string;
  body: Uint8Array | null;
}

const LINUX: OsInfo = {
  platform: 'linux',
  family: 'unix',
  arch: 'x86_64',
  version: '12',
  exe_extension: '',
  eol: '\n',
};

const roundTrip = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

export class FakeBridge implements ZorvuIpc {
  onEvent: ((msg: EventDelivery) => void) | null = null;
  readonly calls: RecordedCall[] = [];
  readonly listeners: FakeListener[] = [];
  private readonly commands = new Map<string, CommandHandler>();
  private nextEventId = 100;

  constructor(
    readonly label: string,
    readonly os: OsInfo = LINUX,
  ) {
    this.handle('plugin:event|listen', (args) => {
      const listener: FakeListener = {
        eventId: this.nextEventId++,
        event: args.event as string,
        handler: args.handler as number,
      };
      if (typeof args.target === 'string') listener.target = args.target;
      this.listeners.push(listener);
      return listener.eventId;
    });
    this.handle('plugin:event|unlisten', (args) => {
      const index = this.listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId);
      if (index >= 0) this.listeners.splice(index, 1);
      return null;
    });
    this.handle('plugin:event|emit', (args) => {
      this.deliver(args.event as string, args.payload);
      return null;
    });
    this.handle('plugin:event|emit_to', (args) => {
      this.deliver(args.event as string, args.payload, args.target as string);
      return null;
    });
  }

  /** Answers a command with what the handler returns; a thrown value becomes the rejection. */
  handle(cmd: string, handler: CommandHandler): this {
    this.commands.set(cmd, handler);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const sent = roundTrip(args);
    this.calls.push({ cmd, args: sent });
    const handler = this.commands.get(cmd);
    return Promise.resolve().then(() => {
      if (!handler) throw `command ${cmd} not found`;
      return Promise.resolve(handler(sent)).then((value) => roundTrip(value ?? null));
    });
  }

  /** The shell's delivery of an event emitted to all windows, or to one label. */
  deliver(event: string, payload: unknown, toLabel?: string): void {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue;
      const hears = toLabel === undefined ? l.target === undefined : (l.target ?? this.label) === toLabel;
      if (hears) this.onEvent?.({ event, handler: l.handler, payload: roundTrip(payload) });
    }
  }

  /**
   * The bridge's fetch of a binary route: the page's fetch (stubbed by the
   * tests) with this view's key in the header the shell reads.
   */
  readonly key = 'fake-view-key';
  fetch(path: string, init?: RequestInit): Promise<Response> {
    if (typeof path !== 'string' || !path.startsWith('/__zorvu_ipc__/'))
      return Promise.reject('ipc refused: not a binary route');
    const headers = new Headers(init?.headers);
    headers.set('Zorvu-Bridge-Key', this.key);
    return globalThis.fetch(path, { ...init, headers });
  }

  /**
   * The bridge's byte channel (null until `useByteChannel`): as the shell's
   * bridge does, it refuses paths outside the binary routes, resolves with
   * the bytes of a 2xx answer and rejects with the error text otherwise
   * ("HTTP <status>" when there is none).
   */
  binary: ((path: string, init?: BinaryInit) => Promise<ArrayBuffer>) | null = null;
  readonly byteCalls: ByteCall[] = [];

  useByteChannel(handler: ByteHandler): this {
    this.binary = async (path, init = {}) => {
      if (typeof path !== 'string' || !path.startsWith('/__zorvu_ipc__/')) throw 'ipc refused: not a binary route';
      const body =
        init.body === undefined ? null : init.body instanceof ArrayBuffer ? new Uint8Array(init.body) : init.body;
      const method = init.method ?? 'GET';
      this.byteCalls.push({ path, method, body });
      const answer = await handler(path, method, body);
      if (answer.status >= 200 && answer.status < 300) {
        const bytes = typeof answer.body === 'string' ? new TextEncoder().encode(answer.body) : answer.body;
        return bytes.slice().buffer;
      }
      throw typeof answer.body === 'string' && answer.body !== '' ? answer.body : `HTTP ${answer.status}`;
    };
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installFakeBridge(label = 'main'): FakeBridge {
  const bridge = new FakeBridge(label);
  window.__ZORVU_IPC__ = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete window.__ZORVU_IPC__;
}

/**
 * Lets every pending promise callback run: the fake answers in microtasks
 * only, so they have all run once a macrotask comes round.
 */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
