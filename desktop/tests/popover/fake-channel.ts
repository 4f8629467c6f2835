// A stand-in for the client library's realtime channel, installed on a real
// backend client: the channel's name and options, its bindings, the
// subscription callback and what it sends are recorded, and the test plays
// the server (statuses, broadcasts, row inserts). Everything else of the
// client (the table update of a beat, the auth calls) stays the library's.

import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { vi } from 'vitest';

export type SendReport = 'ok' | 'error' | 'timed out';

interface Binding {
  type: string;
  filter: Record<string, unknown>;
  callback: (message: unknown) => void;
}

export class FakeChannel {
  readonly bindings: Binding[] = [];
  readonly sent: unknown[] = [];
  subscribeCallback: ((status: string, err?: Error) => void) | null = null;
  sendReport: SendReport = 'ok';
  removed = false;

  constructor(
    readonly name: string,
    readonly params: unknown,
  ) {}

  on(type: string, filter: Record<string, unknown>, callback: (message: unknown) => void): this {
    this.bindings.push({ type, filter, callback });
    return this;
  }

  subscribe(callback: (status: string, err?: Error) => void): this {
    this.subscribeCallback = callback;
    return this;
  }

  async send(message: unknown): Promise<SendReport> {
    this.sent.push(message);
    return this.sendReport;
  }

  /** The server's answer to the join (or a later status). */
  report(status: string, err?: Error): void {
    this.subscribeCallback?.(status, err);
  }

  /** A broadcast relayed to this channel, as the library hands it to the binding. */
  broadcast(event: string, payload?: unknown): void {
    for (const b of this.bindings) {
      if (b.type === 'broadcast' && b.filter.event === event) b.callback({ type: 'broadcast', event, payload });
    }
  }

  /** A row insert reported to the row-change bindings. */
  insert(row: Record<string, unknown>): void {
    for (const b of this.bindings) {
      if (b.type !== 'postgres_changes') continue;
      b.callback({ schema: 'public', table: 'transfers', commit_timestamp: new Date().toISOString(), eventType: 'INSERT', new: row, old: {}, errors: null });
    }
  }
}

export interface FakeChannels {
  /** Every channel the client made, in order. */
  channels: FakeChannel[];
  /** "create <name>" and "remove <name>", in the order the client was asked. */
  log: string[];
}

/** Makes the client hand out fake channels. */
export function fakeChannelsOn(client: SupabaseClient): FakeChannels {
  const made: FakeChannels = { channels: [], log: [] };
  vi.spyOn(client, 'channel').mockImplementation((name: string, params?: unknown) => {
    const channel = new FakeChannel(name, params);
    made.channels.push(channel);
    made.log.push(`create ${name}`);
    return channel as unknown as RealtimeChannel;
  });
  vi.spyOn(client, 'removeChannel').mockImplementation(async (channel: RealtimeChannel) => {
    const fake = channel as unknown as FakeChannel;
    fake.removed = true;
    made.log.push(`remove ${fake.name}`);
    return 'ok';
  });
  return made;
}
