// The account's live services that the popover runs while signed in: the
// shared backend client, this desktop's registration, presence, the
// incoming-transfer inbox and the device poll. A start stops what runs
// (channels left, shared client dropped and made again), then registers
// this desktop, joins presence and the inbox and starts the poll. Starts
// are numbered: a start that a newer start or a stop has overtaken ends at
// its next check without a message. A start that fails for a reason that
// passes by itself (no answer, a time-out, a 5xx answer, a channel closed,
// failed or timed out), and such a loss of a channel or of the inbox's
// catch-up afterwards, start the services again by themselves, 1 s later,
// then twice as long each time up to 60 s, until the inbox has caught up;
// a refusal ends the start until the popover starts them again. The
// failures of a start the popover asked for are notified every time; those
// of the starts tried again by themselves once, then only logged until the
// same step succeeds again. The popover keeps the state and the views: it
// hears of the session, the registration, the pulses and the polls here.

import { errorText } from '../shell/core';
import { clearSession, type Session } from '../session/auth-store';
import { dropSharedClient, ensureFreshSession, ensureSharedClient, openRealtimeConnection } from '../session/backend-client';
import { registerDesktopDevice, type DesktopIdentity } from '../session/device-identity';
import { isNetworkOrConfigError } from '../session/network';
import { isPassingFailure } from '../session/passing-failure';
import { fetchDevices, type Device } from '../session/web-service';
import { notifyFailure, operationSucceeded, type NoticeOptions } from './failure-notices';
import { loadInboxMark, startTransferInbox, stopTransferInbox } from './inbox';
import { startPresence, stopPresence, type PulseMap } from './presence';
import { RetryBackoff, SupersededStart } from './realtime-start';

export const DEVICE_LIST_POLL_MS = 45_000;

/** Whether a failure's message names a build setting that is not set. */
export const namesUnsetSetting = (message: string) => message.includes('VITE_') && message.includes('not set');

/** What the services read of the popover and tell it. */
export interface RealtimeHost {
  /** The session signed in, or null. */
  session(): Session | null;
  /** The session a start refreshed, kept or cleared. */
  setSession(session: Session | null): void;
  /** Renders the popover anew from the store (after a start cleared the session). */
  refresh(): Promise<void>;
  /** This desktop's identity for its registration. */
  takeDesktopIdentity(): Promise<DesktopIdentity>;
  /** A start has stopped what ran before it. */
  stopped(): void;
  /** The registration gave this desktop's row id. */
  registered(deviceRowId: string): void;
  /** Presence's whole pulse map, after each pulse. */
  pulsed(pulses: PulseMap): void;
  /** A device poll has begun. */
  pollStarted(): void;
  /** A device poll has ended: the account's devices, or null when the fetch failed. */
  pollEnded(devices: Device[] | null): void;
}

export class RealtimeServices {
  // The number of the latest start or stop.
  private generation = 0;
  private deviceListPollId: ReturnType<typeof setInterval> | null = null;
  // The start tried again by itself after a failure that passes.
  private readonly retry = new RetryBackoff(() => void this.start({ retry: true }));

  constructor(private readonly host: RealtimeHost) {}

  /** Ends everything the services run; a start in flight ends at its next check. */
  stop(): void {
    this.generation += 1;
    this.retry.reset();
    stopTransferInbox();
    stopPresence();
    dropSharedClient();
    this.clearDeviceListPoll();
  }

  /**
   * Restarts presence, the inbox and the device poll for the host's
   * session; settles after the first poll; never rejects. A failure that
   * passes by itself, and such a loss of a channel afterwards, start it
   * again later (a `retry`, whose failures are notified once until the
   * step succeeds again).
   */
  async start({ retry = false } = {}): Promise<void> {
    if (!this.host.session()) return;
    const generation = ++this.generation;
    const superseded = () => this.generation !== generation;
    const notice: NoticeOptions = { always: !retry };
    const tryAgainLater = () => {
      if (!superseded()) this.retry.schedule();
    };
    const lost = (failure: unknown) => {
      if (superseded()) return;
      console.warn('[menu] realtime connection lost:', errorText(failure));
      if (isPassingFailure(failure)) tryAgainLater();
    };
    this.retry.cancel();
    stopTransferInbox();
    stopPresence();
    dropSharedClient();
    this.clearDeviceListPoll();
    this.host.stopped();
    try {
      const session = await this.freshSession(notice, tryAgainLater);
      if (!session) return;
      // The realtime connection opens now: its handshake runs while the
      // registration waits for its answer, and the channels join after it.
      const client = await ensureSharedClient(session);
      openRealtimeConnection(client);
      const deviceRowId = await registerDesktopDevice(session, this.host.takeDesktopIdentity());
      this.host.registered(deviceRowId);
      // A device registered for the first time gets its inbox mark now, before anything is sent to it.
      loadInboxMark(client, deviceRowId.trim()).catch(() => undefined); // the inbox start reports a failure
      if (superseded()) return;
      await startPresence(session, deviceRowId, (pulses) => this.host.pulsed(pulses), { onLost: lost });
      operationSucceeded('realtime-start');
      if (superseded()) return;
      try {
        await startTransferInbox(session, deviceRowId, {
          onLost: lost,
          onCaughtUp: () => {
            if (!superseded()) this.retry.reset();
          },
        });
        operationSucceeded('inbox-subscribe');
      } catch (err) {
        if (err instanceof SupersededStart || superseded()) return;
        if (isPassingFailure(err)) tryAgainLater();
        await notifyFailure('inbox-subscribe', `Could not subscribe to incoming transfers: ${errorText(err)}`, notice);
      }
      if (superseded()) return;
      const firstPoll = this.pollDevices();
      this.deviceListPollId = setInterval(() => void this.pollDevices(), DEVICE_LIST_POLL_MS);
      await firstPoll;
    } catch (err) {
      if (superseded() || err instanceof SupersededStart) return;
      if (isPassingFailure(err)) tryAgainLater();
      await this.notifyStartFailureQuietly(`Could not start presence: ${errorText(err)}`, notice);
    }
  }

  /**
   * The host's session made fresh for a start, or null when the start
   * ends here: on a network or configuration failure (notified; tried
   * again later unless a setting is unset), or on any other failure (the
   * session cleared and the popover refreshed, signed out).
   */
  private async freshSession(notice: NoticeOptions, tryAgainLater: () => void): Promise<Session | null> {
    const loaded = this.host.session()!;
    try {
      const session = await ensureFreshSession(loaded);
      this.host.setSession(session);
      operationSucceeded('realtime-session-refresh');
      return session;
    } catch (err) {
      const message = errorText(err);
      console.warn('[menu] realtime session refresh failed:', message);
      if (isNetworkOrConfigError(message)) {
        this.host.setSession(loaded);
        const unset = namesUnsetSetting(message);
        const hint = unset ? 'Rebuild with VITE_* in .env (see desktop/.env.example).' : 'Check your network and try again.';
        if (!unset) tryAgainLater();
        await notifyFailure('realtime-session-refresh', `Could not refresh session: ${message}. ${hint}`, notice);
        return null;
      }
      await clearSession();
      this.host.setSession(null);
      await this.host.refresh();
      return null;
    }
  }

  /** Fetches the device list again; the popover shows skeleton rows meanwhile and keeps the previous list on a failure. */
  private async pollDevices(): Promise<void> {
    const session = this.host.session();
    if (!session) return;
    this.host.pollStarted();
    let devices: Device[] | null = null;
    try {
      devices = await fetchDevices(session);
    } catch (err) {
      console.warn('[zorvu menu] device list poll failed:', errorText(err));
    } finally {
      this.host.pollEnded(devices);
    }
  }

  private clearDeviceListPoll(): void {
    if (this.deviceListPollId !== null) clearInterval(this.deviceListPollId);
    this.deviceListPollId = null;
  }

  /** The notification of a start's failure (see `notifyFailure`), whose own failure must not stop the caller. */
  private async notifyStartFailureQuietly(body: string, options: NoticeOptions): Promise<void> {
    try {
      await notifyFailure('realtime-start', body, options);
    } catch (err) {
      console.error('[MainPopoverWindow] notification failed:', errorText(err));
    }
  }
}
