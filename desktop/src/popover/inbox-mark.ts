// Which incoming transfers this desktop has handed to its receive window,
// kept per device row in the store file (key `desktop_inbox_marks`), so
// that each transfer is handed over once across live inserts, catch-ups
// and restarts of the program.
//
// The mark is the `created_at` of the newest transfer handed over: every
// transfer created before it counts as handled (or as history, never to be
// shown). Transfers created at the mark or after it count as handled when
// their id is in the handled list, which therefore holds the ids of the
// transfers handed over at the mark or after it, and is bounded. A catch-up
// reads the transfers from the mark on and hands over those not handled.
//
// The mark moves on only while the inbox is caught up: after a catch-up of
// its current subscription, every later insert reaches it live, in order.
// A transfer that arrives live before that catch-up has run adds its id
// only: an older one missed meanwhile still lies after the mark, for the
// catch-up to find, also after a restart.
//
// Nor does the mark move past a transfer whose flow in the receive window
// has not ended yet, or failed for a reason that passes (no network, the
// object store away, a setting missing): such a one is let go from the
// handled list (`release`), so the next catch-up offers it again, also
// after a restart.
//
// A device without a mark gets one when it is first seen, by the backend's
// clock (the times are the backend's, whatever this computer's clock
// says): the newest transfer addressed to it, which with those before it
// is history; with none, every transfer to it is to come.

import { getAuthStore } from '../session/auth-store';
import { errorText } from '../shell/core';

export const INBOX_MARKS_KEY = 'desktop_inbox_marks';
/**
 * The most handled ids kept per device, the newest. A catch-up reads at
 * most the newest 20 transfers from the mark on, so an id this many
 * handled transfers older is never read again.
 */
export const HANDLED_IDS_LIMIT = 100;
/** The mark of a device that has received nothing yet: every transfer to it comes later. */
export const NOTHING_RECEIVED_MARK = new Date(0).toISOString();

/** A transfer as the inbox hands it over: its id and when the backend created it. */
export interface InboxRow {
  id: string;
  /** ISO 8601, as the backend wrote it; missing when a row-change event did not carry it. */
  created_at?: string;
}

interface HandledRow {
  id: string;
  created_at: string;
}

/** What the store keeps for one device. */
interface StoredMark {
  created_at: string;
  handled: HandledRow[];
}

const timeOf = (iso: string) => Date.parse(iso);
const isTime = (value: unknown): value is string => typeof value === 'string' && !Number.isNaN(timeOf(value));

function parseStoredMark(value: unknown): StoredMark | null {
  if (typeof value !== 'object' || value === null) return null;
  const { created_at, handled } = value as Record<string, unknown>;
  if (!isTime(created_at) || !Array.isArray(handled)) return null;
  const rows = handled.filter(
    (row): row is HandledRow => typeof row === 'object' && row !== null && typeof row.id === 'string' && isTime(row.created_at),
  );
  return { created_at, handled: rows };
}

async function readMarks(): Promise<Record<string, unknown>> {
  const stored = await (await getAuthStore()).get<unknown>(INBOX_MARKS_KEY);
  return typeof stored === 'object' && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
}

// One write at a time: each writes what its device holds when it runs.
let writes: Promise<void> = Promise.resolve();

export class InboxMark {
  private caughtUpNow = false;
  // A write of this mark waits its turn: it will write the changes made meanwhile too.
  private pendingWrite: Promise<void> | null = null;
  // id → created_at of the transfers the mark stays at or before: handed
  // over with their flows under way, or released to be offered again.
  private readonly unsettled = new Map<string, string>();

  private constructor(
    readonly deviceRowId: string,
    private mark: string,
    // id → created_at
    private readonly handled: Map<string, string>,
  ) {}

  /**
   * The mark of the device as stored, or a first one (stored at once) after
   * the newest transfers addressed to it, as `readNewest` gives them; fails
   * with the store's or the read's failure.
   */
  static async load(deviceRowId: string, readNewest: () => Promise<InboxRow[]>): Promise<InboxMark> {
    const stored = parseStoredMark((await readMarks())[deviceRowId]);
    if (stored) return new InboxMark(deviceRowId, stored.created_at, new Map(stored.handled.map((r) => [r.id, r.created_at])));
    const received = (await readNewest()).filter((row): row is HandledRow => isTime(row.created_at));
    const newest = received.reduce((at, row) => (timeOf(row.created_at) > timeOf(at) ? row.created_at : at), NOTHING_RECEIVED_MARK);
    const atNewest = received.filter((row) => timeOf(row.created_at) === timeOf(newest));
    const first = new InboxMark(deviceRowId, newest, new Map(atNewest.map((r) => [r.id, r.created_at])));
    await first.save();
    return first;
  }

  /** Where a catch-up starts reading: the mark itself (a transfer created at it may not be handled yet). */
  get since(): string {
    return this.mark;
  }

  /**
   * Takes the transfer for handing over: false when it was handed over
   * before, true once it counts as handed over. The store is written in
   * the background.
   */
  claim(row: InboxRow): boolean {
    if (this.handled.has(row.id)) return false;
    const at = isTime(row.created_at) ? row.created_at : this.mark;
    this.handled.set(row.id, at);
    this.unsettled.set(row.id, at);
    this.tidy();
    this.saveInBackground();
    return true;
  }

  /** The transfer's flow has ended (shown, failed for good, or never answered): it stays handled. */
  settle(id: string): void {
    if (!this.unsettled.delete(id)) return;
    this.tidy();
    this.saveInBackground();
  }

  /**
   * The transfer's flow failed for a reason that passes: no longer handled,
   * so the next catch-up offers it again; the mark stays at or before it.
   */
  release(id: string): void {
    if (!this.handled.delete(id)) return;
    this.saveInBackground();
  }

  /** A catch-up of the current subscription has handed over what it read: the mark moves on from now. */
  caughtUp(): void {
    this.caughtUpNow = true;
    this.tidy();
    this.saveInBackground();
  }

  /** The subscription is gone: live inserts may have been missed, until the next catch-up. */
  lost(): void {
    this.caughtUpNow = false;
  }

  private sortedHandled(): HandledRow[] {
    return [...this.handled].map(([id, created_at]) => ({ id, created_at })).sort((a, b) => timeOf(a.created_at) - timeOf(b.created_at));
  }

  /**
   * While caught up, the mark to the newest handled transfer, but not past
   * one unsettled; the ids before the mark, and beyond the bound, are let go.
   */
  private tidy(): void {
    if (this.caughtUpNow) {
      let next = this.mark;
      for (const at of this.handled.values()) if (timeOf(at) > timeOf(next)) next = at;
      for (const at of this.unsettled.values()) if (timeOf(at) < timeOf(next)) next = at;
      if (timeOf(next) > timeOf(this.mark)) this.mark = next;
    }
    const kept = this.sortedHandled().filter((r) => timeOf(r.created_at) >= timeOf(this.mark));
    this.handled.clear();
    for (const r of kept.slice(-HANDLED_IDS_LIMIT)) this.handled.set(r.id, r.created_at);
  }

  private saveInBackground(): void {
    this.save().catch((err) => console.warn('[TransferInbox] the inbox mark was not saved:', errorText(err)));
  }

  private save(): Promise<void> {
    if (this.pendingWrite) return this.pendingWrite;
    const write = writes.then(async () => {
      this.pendingWrite = null;
      const record: StoredMark = { created_at: this.mark, handled: this.sortedHandled() };
      const store = await getAuthStore();
      await store.set(INBOX_MARKS_KEY, { ...(await readMarks()), [this.deviceRowId]: record });
      await store.save();
    });
    this.pendingWrite = write;
    writes = write.catch(() => undefined);
    return write;
  }
}

// The mark of each device while the program runs: the one place that says
// what was handed over (the store is written behind it).
const loaded = new Map<string, Promise<InboxMark>>();

/** The device's mark, loaded once per run (made after `readNewest` when the store has none). */
export function inboxMarkOf(deviceRowId: string, readNewest: () => Promise<InboxRow[]>): Promise<InboxMark> {
  let mark = loaded.get(deviceRowId);
  if (!mark) {
    mark = InboxMark.load(deviceRowId, readNewest);
    loaded.set(deviceRowId, mark);
    mark.catch(() => {
      if (loaded.get(deviceRowId) === mark) loaded.delete(deviceRowId);
    });
  }
  return mark;
}
