// The notifications of failures that repeat by themselves: a beat every
// 2.5 s, a presence broadcast with it, and the realtime start tried again
// after a failure that passes. Such a failure is notified once, when it
// starts failing; its repeats are only logged until the same operation
// succeeds again. A desktop whose backend is away for minutes would
// otherwise post one notification per beat, until the notification service
// refuses every further one, those of other failures included. What the
// popover tells on opening is not among them: it is shown at every opening.

import { DISPLAY_NAME } from '../report-error';
import { showNotification } from '../shell/notification';

/** The operations whose failures repeat. */
export type RepeatingOperation =
  | 'heartbeat-update'
  | 'presence-broadcast'
  | 'realtime-session-refresh'
  | 'realtime-start'
  | 'inbox-subscribe';

// The operations failing since their failure was notified (this window's).
const failing = new Set<RepeatingOperation>();

export interface NoticeOptions {
  /**
   * Shown even while the operation is failing already (a run the user
   * started, as opposed to a repeat); its repeats are then only logged.
   */
  always?: boolean;
}

/**
 * Notifies the failure with `body` (titled "Zorvu") when the operation was
 * not failing already, or `always`; otherwise logs it only. A notification
 * that cannot be shown rejects with the shell's error, and the next failure
 * of the operation tries to notify again.
 */
export async function notifyFailure(operation: RepeatingOperation, body: string, options: NoticeOptions = {}): Promise<void> {
  if (failing.has(operation) && !options.always) {
    console.warn('[Notices] still failing:', body);
    return;
  }
  failing.add(operation);
  try {
    await showNotification(DISPLAY_NAME, body);
  } catch (err) {
    failing.delete(operation);
    throw err;
  }
}

/** The operation succeeded: its next failure is notified again. */
export function operationSucceeded(operation: RepeatingOperation): void {
  failing.delete(operation);
}
