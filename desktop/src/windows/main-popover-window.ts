// The tray popover (window `main`): the account strip, the device list with
// its online state, quick send, the tray-only switch and the menu. It is the
// only window that holds the account's live connections: the shared backend
// client, presence with its heartbeat and the incoming-transfer inbox. It is
// mounted once and lives as long as the program; hiding it stops nothing.
//
// Every refresh (mount, focus, account events) re-reads the session and
// renders; a refresh that finds a session restarts the realtime services
// (popover/realtime-services.ts: this desktop registered again, presence
// and the inbox joined, the device poll restarted), and one that finds
// none stops them. A device list that cannot be fetched puts back the one
// shown before. The popover hands
// its pulse map to the send window once that asks for it and then at every
// change, tells the other windows when the account signed in is another
// one, or none, and tells the shell when its first complete view is drawn
// (the hidden windows' pages load after it).

import { afterLayout } from '../after-layout';
import { errorText } from '../shell/core';
import { getVersion } from '../shell/app';
import { showNotification } from '../shell/notification';
import { exit } from '../shell/process';
import { getCurrentWindow, reportPageReady } from '../shell/window';
import { DISPLAY_NAME, reportError } from '../report-error';
import { clearSession, loadDeviceRowId, loadSession, type Session } from '../session/auth-store';
import { ensureFreshSession } from '../session/backend-client';
import { readDesktopIdentity, type DesktopIdentity } from '../session/device-identity';
import { readTogether } from '../session/reads-together';
import { isNetworkOrConfigError } from '../session/network';
import { openAuthWindow } from '../session/open-auth-window';
import { fetchDevices, fetchProfile, type Device, type Profile } from '../session/web-service';
import { addLocalAuthListener, emitAuthChanged, emitPresence, emitSessionChanged, onAuthChanged, onDevicesRefresh, onPresenceWanted, type SendContentType } from '../window-events';
import { PopoverFrameSync } from '../popover/frame-sync';
import { heartbeatNow, ONLINE_WINDOW_MS, type PulseMap } from '../popover/presence';
import { namesUnsetSetting, RealtimeServices, type RealtimeHost } from '../popover/realtime-services';
import { applyDockVisibility, loadTrayOnly, saveTrayOnly } from '../popover/tray-only';
import {
  devicesStatus,
  renderAuthenticated,
  renderDevices,
  renderUnauthenticated,
  UNKNOWN_VERSION,
  type DeviceEntry,
  type DeviceListState,
} from '../popover/views';
import { openSendWindow, openWindow } from '../popover/window-openers';
import { patchChildren } from '../patch-markup';
import type { WindowClass } from './window-class';

export const PULSE_REDRAW_DELAY_MS = 200;
export const UPDATES_CHECKED_TEXT = 'Checked for updates (no update channel configured yet).';

/** The application version as the shell reports it, trimmed; "—" when empty or unreadable. */
async function versionText(): Promise<string> {
  try {
    return (await getVersion()).trim() || UNKNOWN_VERSION;
  } catch {
    return UNKNOWN_VERSION;
  }
}

function toEntry(device: Device): DeviceEntry {
  const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));
  return {
    id: text(device.id),
    name: text(device.name),
    type: text(device.type),
    platform: text(device.platform),
    lastSeen: typeof device.last_seen === 'string' ? device.last_seen : null,
  };
}

const QUICK_SEND: readonly SendContentType[] = ['text', 'url', 'image', 'file'];

/** What the popover shows of the account besides its session. */
interface AccountData {
  profile: Profile | null;
  devices: DeviceEntry[];
}

export class MainPopoverWindow implements WindowClass {
  private devices: DeviceEntry[] = [];
  // A fetch of the account's device list has succeeded: `devices` is its list.
  private devicesLoaded = false;
  private container: HTMLElement | null = null;
  private session: Session | null = null;
  private profile: Profile | null = null;
  private trayOnly = true;
  private pulseAtByDeviceId: PulseMap = new Map();
  // The send window's page listens for the pulse map (it has asked for it).
  private presenceWanted = false;
  private deviceListFetching = false;
  private pulseDomRefreshTimer: ReturnType<typeof setTimeout> | null = null;
  private thisDeviceRowId: string | null = null;
  private appVersion = UNKNOWN_VERSION;
  private frameSync: PopoverFrameSync | null = null;
  private readonly boundElements = new WeakSet<Element>();
  // The height of the device list that skeleton rows stand in for, while they do.
  private heldListHeight: number | null = null;
  // The user id the last refresh found signed in, null for none; unset before the first.
  private account: string | null | undefined = undefined;
  // This desktop's identity for the next registration, read while the device list loads.
  private desktopIdentity: Promise<DesktopIdentity> | null = null;
  // Registration, presence, the inbox and the device poll, while signed in.
  private readonly realtime = new RealtimeServices(this.realtimeHost());
  // The realtime start of the latest refresh that found a session.
  private realtimeStart: Promise<void> | null = null;

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    this.frameSync = new PopoverFrameSync(container);
    this.frameSync.observe();
    // The deep-link sign-in runs in this window and notifies these listeners.
    addLocalAuthListener(() => this.refreshInBackground());
    // The listeners are registered at once; each is in place before the first refresh.
    await readTogether([
      onAuthChanged((payload) => void this.handleAuthChangedFromApp(payload.toast)),
      onDevicesRefresh(() => this.refreshInBackground()),
      onPresenceWanted(() => {
        this.presenceWanted = true;
        this.forwardPresence();
      }),
    ]);
    getCurrentWindow()
      .onFocusChanged((focused) => {
        if (!focused) return;
        heartbeatNow();
        this.refreshInBackground();
      })
      .catch((err) => console.error('[MainPopoverWindow] focus listener failed:', errorText(err)));
    await this.refresh();
    void this.reportFirstCompleteView();
  }

  /**
   * Tells the shell, once, that the view the popover settles on at start is
   * drawn: the first refresh's view and, when that found a session, the
   * realtime start after it through its first device poll (or the start
   * that overtook it), two animation frames later. The shell loads the
   * hidden windows' pages after it, so that they do not slow this one down.
   */
  private async reportFirstCompleteView(): Promise<void> {
    let start: Promise<void> | null;
    do {
      start = this.realtimeStart;
      await start;
    } while (start !== this.realtimeStart);
    await afterLayout();
    await reportPageReady().catch((err) => console.warn('[MainPopoverWindow] ready not reported:', errorText(err)));
  }

  /**
   * Re-reads the version, the session and the tray-only switch, renders the
   * matching view and, when signed in, starts the realtime services. A store
   * failure rejects before anything is rendered.
   */
  async refresh(): Promise<void> {
    if (!this.container) return;
    this.clearPulseDomRefreshTimer();
    const [appVersion, session, trayOnly] = await readTogether([versionText(), loadSession(), loadTrayOnly()]);
    this.appVersion = appVersion;
    this.session = session;
    this.trayOnly = trayOnly;
    if (this.session) {
      try {
        this.session = await ensureFreshSession(this.session);
      } catch (err) {
        const message = errorText(err);
        console.warn('[menu] session refresh failed:', message);
        if (isNetworkOrConfigError(message)) {
          const hint = namesUnsetSetting(message)
            ? 'Rebuild the app with VITE_* set in .env (see desktop/.env.example).'
            : 'Check your network and try opening the menu again.';
          await this.notifyQuietly(`Could not refresh session: ${message}. ${hint}`);
        } else {
          await clearSession();
          this.session = null;
        }
      }
    }
    this.noteAccount();
    if (this.session) {
      // The registration that follows announces what these reads give;
      // they need not wait for the device list.
      this.desktopIdentity = readDesktopIdentity();
      this.desktopIdentity.catch(() => undefined); // the registration reports a failure
      // The load starts from nothing; a load that fails puts back what was shown.
      const shown: AccountData = { profile: this.profile, devices: this.devices };
      this.profile = null;
      this.devices = [];
      this.deviceListFetching = true;
      this.renderSignedIn();
      try {
        await this.loadDevicesAndProfile(shown);
        this.thisDeviceRowId = await loadDeviceRowId();
      } finally {
        this.deviceListFetching = false;
      }
      this.renderSignedIn();
      this.realtimeStart = this.startAuthenticatedRealtime();
    } else {
      this.teardown();
      this.render(renderUnauthenticated({ appVersion: this.appVersion, trayOnly: this.trayOnly }));
    }
    this.frameSync?.scheduleSyncPopoverFrame();
  }

  /**
   * Tells the other windows when the account signed in is not the one the
   * previous refresh found (the first refresh sets the mark only: the other
   * windows read the store themselves when they mount).
   */
  private noteAccount(): void {
    const account = this.session?.user.id ?? null;
    if (this.account !== account) this.forgetAccountData();
    const changed = this.account !== undefined && this.account !== account;
    this.account = account;
    if (!changed) return;
    emitSessionChanged().catch((err) => console.warn('[MainPopoverWindow] session change not sent:', errorText(err)));
  }

  /** A refresh nobody waits for: its failure is logged. */
  private refreshInBackground(): void {
    this.refresh().catch((err) => console.error('[MainPopoverWindow] refresh failed:', errorText(err)));
  }

  private async handleAuthChangedFromApp(toast: unknown): Promise<void> {
    try {
      await this.refresh();
      if (typeof toast === 'string' && toast !== '') await showNotification(DISPLAY_NAME, toast);
    } catch (err) {
      console.error('[MainPopoverWindow] auth change handling failed:', errorText(err));
    }
  }

  /** A notification whose own failure must not stop the caller. */
  private async notifyQuietly(body: string): Promise<void> {
    try {
      await showNotification(DISPLAY_NAME, body);
    } catch (err) {
      console.error('[MainPopoverWindow] notification failed:', errorText(err));
    }
  }

  /** The profile and the device list of the account signed in before: not this one's. */
  private forgetAccountData(): void {
    this.profile = null;
    this.devices = [];
    this.devicesLoaded = false;
  }

  /** Ends everything the signed-in popover runs; a start in flight ends at its next check. */
  private teardown(): void {
    this.realtime.stop();
    this.clearPulseDomRefreshTimer();
    if (this.pulseAtByDeviceId.size > 0) {
      this.pulseAtByDeviceId = new Map();
      this.forwardPresence();
    }
    this.thisDeviceRowId = null;
    this.deviceListFetching = false;
    this.desktopIdentity = null;
  }

  /** The identity the last refresh started to read, once; read now when there is none. */
  private takeDesktopIdentity(): Promise<DesktopIdentity> {
    const identity = this.desktopIdentity ?? readDesktopIdentity();
    this.desktopIdentity = null;
    return identity;
  }

  /** Fills `profile` and `devices`; when a request fails, says so and puts back `shown`. */
  private async loadDevicesAndProfile(shown: AccountData): Promise<void> {
    const session = this.session;
    if (!session) return;
    try {
      const [profile, devices] = await Promise.all([fetchProfile(session), fetchDevices(session)]);
      this.profile = profile;
      this.devices = devices.map(toEntry);
      this.devicesLoaded = true;
    } catch (err) {
      await this.notifyQuietly(`Could not load account data: ${errorText(err)}`);
      // A failed request says nothing of the account: what was shown stays.
      if (this.account !== session.user.id) return;
      this.profile = shown.profile;
      this.devices = shown.devices;
    }
  }

  /** Restarts presence, the inbox and the device poll for the current session; settles after the first poll; never rejects. */
  private startAuthenticatedRealtime(): Promise<void> {
    return this.realtime.start();
  }

  /** What the realtime services read of this window and tell it. */
  private realtimeHost(): RealtimeHost {
    return {
      session: () => this.session,
      setSession: (session) => {
        this.session = session;
      },
      refresh: () => this.refresh(),
      takeDesktopIdentity: () => this.takeDesktopIdentity(),
      stopped: () => this.clearPulseDomRefreshTimer(),
      registered: (deviceRowId) => {
        this.thisDeviceRowId = deviceRowId;
        this.refreshDeviceListDom();
      },
      pulsed: (pulses) => {
        // Presence starts afresh on every refresh with an empty map, so its
        // first maps lack the devices that have not beaten since: the
        // popover keeps their last pulses until they age out, or a device
        // online a moment ago would read offline each time the popover opens.
        this.pulseAtByDeviceId = new Map([...this.pulseAtByDeviceId, ...pulses]);
        this.forwardPresence();
        this.schedulePulseDeviceListRefresh();
      },
      // A poll shows skeleton rows while it runs; a failed one keeps the previous list.
      pollStarted: () => {
        this.deviceListFetching = true;
        this.refreshDeviceListDom();
      },
      pollEnded: (devices) => {
        if (devices) {
          this.devices = devices.map(toEntry);
          this.devicesLoaded = true;
        }
        this.deviceListFetching = false;
        this.refreshDeviceListDom();
      },
    };
  }

  /**
   * Hands the pulse map to the send window, which runs no presence of its
   * own: it shows the devices online that this list shows online. Nothing
   * goes before its page has asked: the map it asks for is the whole state.
   */
  private forwardPresence(): void {
    if (!this.presenceWanted) return;
    emitPresence(this.pulseAtByDeviceId).catch((err) => console.warn('[MainPopoverWindow] presence forwarding failed:', errorText(err)));
  }

  /** One list redraw 200 ms after the first pulse of a burst; none while a fetch runs (its own redraw shows the pulse). */
  private schedulePulseDeviceListRefresh(): void {
    if (this.deviceListFetching || this.pulseDomRefreshTimer !== null) return;
    this.pulseDomRefreshTimer = setTimeout(() => {
      this.pulseDomRefreshTimer = null;
      if (!this.deviceListFetching) this.refreshDeviceListDom();
    }, PULSE_REDRAW_DELAY_MS);
  }

  private clearPulseDomRefreshTimer(): void {
    if (this.pulseDomRefreshTimer !== null) clearTimeout(this.pulseDomRefreshTimer);
    this.pulseDomRefreshTimer = null;
  }

  /** Online when the pulse map holds a pulse under exactly the device's id that is less than 5 s old. */
  private deviceRowOnline(entry: DeviceEntry): boolean {
    const at = this.pulseAtByDeviceId.get(entry.id);
    return typeof at === 'number' && Date.now() - at < ONLINE_WINDOW_MS;
  }

  private deviceListState(): DeviceListState {
    return {
      devices: this.devices,
      fetching: this.deviceListFetching,
      thisDeviceRowId: this.thisDeviceRowId,
      isOnline: (entry) => this.deviceRowOnline(entry),
      unavailable: !this.devicesLoaded,
    };
  }

  /** The profile's e-mail, else the session's, else "Signed in" (an empty text counts as given). */
  private accountText(): string {
    const profileEmail = this.profile?.email;
    if (typeof profileEmail === 'string') return profileEmail;
    const sessionEmail = this.session?.user.email;
    return typeof sessionEmail === 'string' ? sessionEmail : 'Signed in';
  }

  private renderSignedIn(): void {
    this.render(
      renderAuthenticated({
        ...this.deviceListState(),
        accountText: this.accountText(),
        appVersion: this.appVersion,
        trayOnly: this.trayOnly,
      }),
    );
  }

  /**
   * Draws a view over the one shown: only what differs changes, so an
   * element under the pointer (a Quick Send button) survives the redraws of
   * a refresh, and the handlers of kept elements stay bound.
   */
  private render(markup: string): void {
    if (!this.container) return;
    this.holdingListHeight(() => patchChildren(this.container!, markup));
    this.attachListeners();
  }

  /** Redraws the device list and the header status only; the rest of the view keeps its elements. */
  private refreshDeviceListDom(): void {
    const root = this.container;
    if (!root) return;
    const list = root.querySelector('#device-list');
    if (list) this.holdingListHeight(() => patchChildren(list, renderDevices(this.deviceListState())));
    const status = root.querySelector('.app-status');
    if (status && this.session) status.textContent = devicesStatus(this.devices.length);
    this.bindDeviceListClicks();
  }

  /**
   * Runs a redraw; while skeleton rows stand in for a device list that was
   * shown, the list keeps the height it had. Skeleton rows are not as tall
   * as device rows, nor as many as two or fewer devices, and a list that
   * changed its height would move Quick Send and everything below it: a
   * click aimed a moment before would land beside its button.
   */
  private holdingListHeight(redraw: () => void): void {
    const before = this.element('device-list');
    if (this.deviceListFetching && this.heldListHeight === null && before && !before.querySelector('.device-item-skeleton')) {
      const height = before.getBoundingClientRect().height;
      if (height > 0) this.heldListHeight = height;
    }
    redraw();
    const list = this.element('device-list');
    if (!this.deviceListFetching || !list) {
      this.heldListHeight = null;
      if (list) {
        list.style.height = '';
        list.style.overflow = '';
      }
    } else if (this.heldListHeight !== null) {
      list.style.height = `${this.heldListHeight}px`;
      list.style.overflow = 'hidden';
    }
  }

  private element(id: string): HTMLElement | null {
    return this.container?.querySelector<HTMLElement>(`#${id}`) ?? null;
  }

  /** True the first time an element is met: a redraw keeps elements, and their handlers with them. */
  private firstBinding(el: Element): boolean {
    if (this.boundElements.has(el)) return false;
    this.boundElements.add(el);
    return true;
  }

  /** Binds a click, and Enter or Space on the menu rows that are not buttons. */
  private onActivate(id: string, action: () => void): void {
    const el = this.element(id);
    if (!el || !this.firstBinding(el)) return;
    el.addEventListener('click', action);
    if (el.tagName !== 'BUTTON') {
      el.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        action();
      });
    }
  }

  private attachListeners(): void {
    this.onActivate('popover-backdrop', () => {
      getCurrentWindow()
        .hide()
        .catch(() => undefined);
    });
    const signIn = () => void openAuthWindow('sign-in').catch(reportError);
    this.onActivate('header-qr-btn', () => void openWindow('qr-pairing'));
    this.onActivate('quit-btn', () => {
      exit(0).catch((err) => console.error('[MainPopoverWindow] exit failed:', errorText(err)));
    });
    const checkbox = this.element('tray-only-checkbox');
    if (checkbox instanceof HTMLInputElement && this.firstBinding(checkbox)) {
      checkbox.addEventListener('change', () => void this.changeTrayOnly(checkbox.checked));
    }
    if (this.element('sign-in-btn') && this.element('sign-up-btn')) {
      this.onActivate('sign-in-btn', signIn);
      this.onActivate('sign-up-btn', () => void openAuthWindow('sign-up').catch(reportError));
      for (const kind of QUICK_SEND) this.onActivate(`guest-qs-${kind}`, signIn);
      this.onActivate('guest-history-btn', signIn);
      this.onActivate('guest-help-btn', () => void openWindow('help'));
      this.onActivate('guest-check-updates-btn', () => void this.triggerCheckForUpdates());
      return;
    }
    for (const kind of QUICK_SEND) this.onActivate(`menu-qs-${kind}`, () => void openSendWindow(kind));
    this.onActivate('settings-btn', () => void openWindow('settings'));
    this.onActivate('history-btn', () => void openWindow('transfer-history'));
    this.onActivate('help-btn', () => void openWindow('help'));
    this.onActivate('check-updates-btn', () => void this.triggerCheckForUpdates());
    this.onActivate('sign-out-btn', () => void this.signOut());
    this.bindDeviceListClicks();
  }

  private bindDeviceListClicks(): void {
    const list = this.element('device-list');
    if (!list) return;
    for (const row of list.querySelectorAll<HTMLElement>('.device-item[data-device-id]')) {
      if (this.firstBinding(row)) row.addEventListener('click', () => console.info('Device clicked:', row.dataset.deviceId));
    }
  }

  /** Saves the switch, then applies it; neither failure is reported (the box keeps its new state). */
  private async changeTrayOnly(trayOnly: boolean): Promise<void> {
    try {
      await saveTrayOnly(trayOnly);
      await applyDockVisibility(trayOnly);
    } catch (err) {
      console.warn('[MainPopoverWindow] tray-only switch failed:', errorText(err));
    }
  }

  /**
   * Local sign-out: the session and this device's row id leave the store;
   * the auth-changed event comes back to this window, whose refresh tears
   * down and shows the signed-out view.
   */
  private async signOut(): Promise<void> {
    try {
      await clearSession();
      await emitAuthChanged({});
    } catch (err) {
      await reportError(err).catch(() => undefined);
    }
  }

  private async triggerCheckForUpdates(): Promise<void> {
    await showNotification(DISPLAY_NAME, UPDATES_CHECKED_TEXT).catch(() => undefined);
  }
}
