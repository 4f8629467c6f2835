// What the presence and inbox modules share about starting a realtime
// channel: waiting for the subscription's first deciding status, telling
// a start that a stop (or a newer start) overtook it while it waited, so
// that it records nothing afterwards, the statuses that end a subscription,
// and the back-off of the popover's retries.

import type { RealtimeChannel } from '@supabase/supabase-js';
import { passing } from '../session/passing-failure';

/** The failure of a start that a stop or a newer start overtook while it waited. */
export class SupersededStart extends Error {
  constructor() {
    super('realtime_start_superseded');
    this.name = 'SupersededStart';
  }
}

/**
 * Numbers the starts of one module. A stop supersedes every start begun
 * before it: such a start, waiting in `guard`, fails at once with
 * SupersededStart (its channel may never report again once it has been
 * torn down), and every later `guard` of it fails the same way.
 */
export class StartSequence {
  private current = 0;
  private readonly waiting = new Set<(err: SupersededStart) => void>();

  /** Supersedes every start begun so far. */
  supersede(): void {
    this.current += 1;
    const waiting = [...this.waiting];
    this.waiting.clear();
    for (const cancel of waiting) cancel(new SupersededStart());
  }

  /** The ticket of a start that begins now. */
  begin(): number {
    return this.current;
  }

  /** Waits for the step unless the start is superseded first. */
  async guard<T>(ticket: number, step: Promise<T>): Promise<T> {
    if (ticket !== this.current) throw new SupersededStart();
    let cancel!: (err: SupersededStart) => void;
    const superseded = new Promise<never>((_, reject) => {
      cancel = reject;
    });
    this.waiting.add(cancel);
    try {
      return await Promise.race([step, superseded]);
    } finally {
      this.waiting.delete(cancel);
    }
  }
}

export interface SubscribeOptions {
  /** Sees every status the subscription reports, the deciding one and the later ones. */
  onStatus?: (status: string, err: Error | undefined) => void;
  /** A time limit of the caller's own, failing with `timeoutMessage`. */
  timeoutMs?: number;
  timeoutMessage?: string;
}

/**
 * The failure of a channel that reported `status` (CLOSED, CHANNEL_ERROR or
 * TIMED_OUT): the library's error, or an Error named by the status when it
 * gave none; a failure that passes by itself (the channel joins again).
 */
export function channelFailure(status: string, err?: unknown): Error {
  return passing(err instanceof Error ? err : new Error(status));
}

/**
 * Subscribes the channel and resolves on the first "SUBSCRIBED"; a first
 * "CHANNEL_ERROR" or "TIMED_OUT" rejects with `channelFailure`, and so does
 * the caller's time limit, with its message. "CLOSED" decides nothing, and
 * nothing after the deciding status changes the outcome.
 */
export function waitForSubscribed(channel: RealtimeChannel, options: SubscribeOptions = {}): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let decided = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const decide = (settle: () => void) => {
      if (decided) return;
      decided = true;
      clearTimeout(timer);
      settle();
    };
    if (options.timeoutMs !== undefined) {
      const message = options.timeoutMessage ?? 'realtime_subscribe_timeout';
      timer = setTimeout(() => decide(() => reject(channelFailure(message))), options.timeoutMs);
    }
    try {
      channel.subscribe((status, err) => {
        options.onStatus?.(status, err);
        if (status === 'SUBSCRIBED') decide(resolve);
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
          decide(() => reject(channelFailure(status, err)));
        }
      });
    } catch (err) {
      decide(() => reject(err));
    }
  });
}

/** The statuses that end a subscription once it was made. */
export function isLostStatus(status: string): boolean {
  return status === 'CLOSED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT';
}

export const RETRY_FIRST_DELAY_MS = 1_000;
export const RETRY_MAX_DELAY_MS = 60_000;

/**
 * Runs an operation again after a failure: 1 s after the first, each
 * further delay twice the one before, up to 60 s, until `reset`.
 */
export class RetryBackoff {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private nextDelay = RETRY_FIRST_DELAY_MS;

  constructor(private readonly run: () => void) {}

  /** Runs the operation after the next delay, unless a run is pending already. */
  schedule(): void {
    if (this.timer !== null) return;
    const delay = this.nextDelay;
    this.nextDelay = Math.min(delay * 2, RETRY_MAX_DELAY_MS);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run();
    }, delay);
  }

  /** Drops the pending run (the operation runs now anyway); the delays go on from where they were. */
  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** The operation went through: no pending run, and the next failure waits the first delay. */
  reset(): void {
    this.cancel();
    this.nextDelay = RETRY_FIRST_DELAY_MS;
  }
}
