// A stand-in for the realtime side of the backend client library. Tests
// replace `createClient` of '@supabase/supabase-js' (see `mockRealtime`):
// clients are real (their auth API talks to the fake fetch), but their
// channels are these fakes, which record what they were asked and let the
// test decide how a join ends and what is broadcast.

export type JoinStatus = 'SUBSCRIBED' | 'CHANNEL_ERROR' | 'TIMED_OUT' | 'CLOSED';

type StatusCallback = (status: string, err?: unknown) => void;
type BroadcastCallback = (message: { type: 'broadcast'; event: string; payload?: unknown }) => void;

export class FakeChannel {
  readonly broadcastListeners: { event: string; callback: BroadcastCallback }[] = [];
  statusCallback: StatusCallback | null = null;
  removed = false;

  constructor(
    readonly topic: string,
    readonly params: unknown,
    readonly client: FakeClientState,
  ) {}

  on(type: string, filter: { event: string }, callback: BroadcastCallback): this {
    if (type === 'broadcast') this.broadcastListeners.push({ event: filter.event, callback });
    return this;
  }

  subscribe(callback: StatusCallback): this {
    this.statusCallback = callback;
    const join = this.client.hub.join;
    if (join) queueMicrotask(() => this.status(join.status, join.error));
    return this;
  }

  /** The library reports a join status (or a later failure) to the subscriber. */
  status(status: JoinStatus, err?: unknown): void {
    this.statusCallback?.(status, err);
  }

  /** A broadcast arrives on this channel (the payload as given, any JSON value). */
  broadcast(event: string, payload?: unknown): void {
    if (this.removed) return;
    for (const l of this.broadcastListeners) if (l.event === event) l.callback({ type: 'broadcast', event, payload });
  }
}

/** What the fake records of one client. */
export interface FakeClientState {
  hub: FakeRealtimeHub;
  channels: FakeChannel[];
  /** removeAllChannels calls: the client was released. */
  released: number;
}

export class FakeRealtimeHub {
  readonly clients: FakeClientState[] = [];
  /** How every join ends, at once; null: it stays pending until the test says. */
  join: { status: JoinStatus; error?: unknown } | null = { status: 'SUBSCRIBED' };
  /** Whether the clients' connection is up (a failure reported over it is the server's answer). */
  connected = true;

  reset(): void {
    this.clients.length = 0;
    this.join = { status: 'SUBSCRIBED' };
    this.connected = true;
  }

  get channels(): FakeChannel[] {
    return this.clients.flatMap((c) => c.channels);
  }

  /** The newest channel. */
  get channel(): FakeChannel {
    const all = this.channels;
    if (all.length === 0) throw new Error('no realtime channel was made');
    return all[all.length - 1];
  }

  /** Gives a real client fake channels. */
  attach(client: Record<string, unknown>): void {
    const state: FakeClientState = { hub: this, channels: [], released: 0 };
    this.clients.push(state);
    client.channel = (topic: string, params: unknown) => {
      const channel = new FakeChannel(topic, params, state);
      state.channels.push(channel);
      return channel;
    };
    client.removeChannel = async (channel: FakeChannel) => {
      channel.removed = true;
      return 'ok';
    };
    (client.realtime as { isConnected: () => boolean }).isConnected = () => this.connected;
    client.removeAllChannels = async () => {
      state.released += 1;
      for (const channel of state.channels) channel.removed = true;
      return [];
    };
  }
}

const HUB_KEY = Symbol.for('zorvu.test.fakeRealtimeHub');

/** The one hub of the test process (it survives module resets). */
export function fakeRealtime(): FakeRealtimeHub {
  const holder = globalThis as unknown as Record<symbol, FakeRealtimeHub | undefined>;
  return (holder[HUB_KEY] ??= new FakeRealtimeHub());
}

type SupabaseModule = typeof import('@supabase/supabase-js');

/**
 * The module for `vi.mock('@supabase/supabase-js', …)`: the real library,
 * whose `createClient` attaches every client it makes to the hub.
 */
export async function mockRealtime(importOriginal: () => Promise<SupabaseModule>): Promise<SupabaseModule> {
  const real = await importOriginal();
  return {
    ...real,
    createClient: ((...args: Parameters<typeof real.createClient>) => {
      const client = real.createClient(...args);
      fakeRealtime().attach(client as unknown as Record<string, unknown>);
      return client;
    }) as typeof real.createClient,
  };
}
