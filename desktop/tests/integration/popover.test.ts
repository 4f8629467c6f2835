// The tray popover against the local backend, with the real client library
// over TLS and WebSocket: its heartbeat as the backend records it, a phone's
// pulse marking the phone online, an incoming transfer handed to the
// receive window (and another account's not), the transfers its inbox
// could not hear caught up once, and the sign-out when this device is
// removed from the account.

import { createClient, type RealtimeChannel, type SupabaseClient } from '@supabase/supabase-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { backendBuilt, localSetting, useLocalBackend } from './backend';

type Session = import('../../src/session/auth-store').Session;
type BackendSession = Parameters<typeof import('../../src/session/backend-client').toStoredSession>[0];

interface ControlDevice {
  id: string;
  name: string;
}

const DEVICE_INFO = { name: 'zorvu-test-pc', platform: 'linux', version: '6.1.0' };
const REMOVED = 'This device was removed from your account.';

/** Polls until the check holds, within the deadline (of real time, also while the page's clock is moved). */
async function eventually<T>(check: () => T | Promise<T>, what: string, deadlineMs = 15_000): Promise<NonNullable<T>> {
  const deadline = performance.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value as NonNullable<T>;
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe.skipIf(!backendBuilt)('tray popover against the local backend', () => {
  const backend = useLocalBackend();
  let bridge: FakeBridge;
  let file: FakeStoreFile;
  let accounts = 0;
  const phones: SupabaseClient[] = [];

  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });

  afterEach(async () => {
    // What the popover runs lives in module state: end it before the next page loads.
    await closePage();
    for (const phone of phones.splice(0)) {
      await phone.removeAllChannels();
      await phone.auth.dispose?.();
    }
    removeFakeBridge();
    vi.restoreAllMocks();
  });

  /** A confirmed account with a fresh session, as the control API makes it. */
  async function account(email: string): Promise<{ userId: string; session: BackendSession }> {
    const { user, session } = await backend.control<{ user: { id: string }; session: BackendSession }>('POST', 'users', { email });
    return { userId: user.id, session };
  }

  /**
   * The `main` window of a desktop signed in to a new account, its popover
   * mounted, presence joined and the inbox subscribed. `prepare` runs on the
   * account before the page loads.
   */
  async function signedInPopover<T = void>(prepare?: (email: string) => Promise<T>) {
    accounts += 1;
    const email = `popover-${accounts}@example.org`;
    const { userId, session } = await account(email);
    const prepared = await prepare?.(email);
    file = new FakeStoreFile();
    const { toStoredSession } = await openPage();
    const { saveSession } = await import('../../src/session/auth-store');
    await saveSession(toStoredSession(session));
    const { mountCurrentWindow } = await import('../../src/router');
    await mountCurrentWindow();
    const rowId = await eventually(() => file.saved.desktop_device_row_id as string | undefined, 'the registration');
    // The inbox subscribes after presence has joined.
    await eventually(() => inboxSubscribed(rowId), 'the inbox subscription');
    return { email, userId, rowId, prepared: prepared as T };
  }

  /** A page of the `main` window loaded afresh (new module state) over the store file `file`; mounts nothing. */
  async function openPage() {
    vi.resetModules();
    document.body.className = '';
    document.body.innerHTML = '<div id="app"></div>';
    bridge = file
      .install(installFakeBridge('main'))
      .handle('get_device_info', () => DEVICE_INFO)
      .handle('show_notification', () => null)
      .handle('plugin:app|version', () => '1.3.0')
      .handle('plugin:deep-link|get_current', () => null)
      .handle('plugin:window|get_all_windows', () => ['main', 'receive', 'send'])
      .handle('plugin:window|show', () => null)
      .handle('plugin:window|set_focus', () => null)
      .handle('plugin:window|current_monitor', () => null)
      .handle('plugin:window|primary_monitor', () => null)
      .handle('sync_main_popover_frame', () => null);
    // The receive window: it ends the flow of each transfer it is handed at once.
    const page = bridge;
    page.handle('plugin:event|emit_to', (args) => {
      const payload = args.payload as { transferId?: unknown } | null;
      if (args.event === 'transfer-incoming' && typeof payload?.transferId === 'string') {
        const ended = { transferId: payload.transferId, retry: false };
        setTimeout(() => page.deliver('zorvu-transfer-flow-ended', ended, 'main'), 0);
      }
      return null;
    });
    return import('../../src/session/backend-client');
  }

  /** Ends what the page runs, as the program's exit does. */
  async function closePage() {
    (await import('../../src/popover/inbox')).stopTransferInbox();
    (await import('../../src/popover/presence')).stopPresence();
    (await import('../../src/session/backend-client')).dropSharedClient();
  }

  async function inboxSubscribed(rowId: string): Promise<boolean> {
    const { subscriptions } = await backend.control<{ subscriptions: { topic: string; postgres_changes: unknown }[] }>('GET', 'subscriptions');
    return subscriptions.some((s) => s.topic.endsWith(`transfers_rx_${rowId}`) && JSON.stringify(s.postgres_changes).includes(`receiver_device_id=eq.${rowId}`));
  }

  /** A phone of the account: its device row and a client signed in with a session of its own. */
  async function phoneOf(email: string): Promise<{ device: ControlDevice; client: SupabaseClient; session: BackendSession }> {
    const { device } = await backend.control<{ device: ControlDevice }>('POST', 'devices', { email, name: 'Phone', type: 'mobile' });
    const { session } = await account(email);
    const client = createClient(backend.origin, localSetting('VITE_SUPABASE_ANON_KEY'), {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, storageKey: `phone-${device.id}` },
    });
    const { error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    if (error) throw error;
    phones.push(client);
    return { device, client, session };
  }

  function subscribe(channel: RealtimeChannel): Promise<void> {
    return new Promise((resolve, reject) =>
      channel.subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
      }),
    );
  }

  async function postTransfer(token: string, from: string, to: string): Promise<string> {
    const response = await fetch(`${backend.origin}/api/transfers`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({
        receiver_device_id: to,
        sender_device_id: from,
        transfer_type: 'text',
        encrypted_payload: '{"v":1}',
        file_size: 5,
        send_batch_id: crypto.randomUUID(),
      }),
    });
    const body = (await response.json()) as { transfer?: { id: string } };
    if (response.status !== 201 || !body.transfer) throw new Error(`transfer refused: ${response.status} ${JSON.stringify(body)}`);
    return body.transfer.id;
  }

  const app = () => document.getElementById('app')!;
  const notifications = () => bridge.callsOf('show_notification').map((c) => c.body);

  it("beats: the device row's last_seen and a pulse on the private account channel, every 2.5 s", async () => {
    const { userId, rowId } = await signedInPopover();
    const pulses = async () => {
      const { broadcasts } = await backend.control<{ broadcasts: { topic: string; private: boolean; event: string; payload: { device_id: string; at: string } }[] }>('GET', 'broadcasts');
      return broadcasts.filter((b) => b.event === 'pulse' && b.payload.device_id === rowId);
    };
    const two = await eventually(async () => ((await pulses()).length >= 2 ? pulses() : null), 'two pulses', 10_000);
    expect(two[0].topic).toMatch(new RegExp(`account_presence:${userId}$`));
    expect(two[0].private).toBe(true);
    expect(Date.parse(two[1].payload.at) - Date.parse(two[0].payload.at)).toBeGreaterThanOrEqual(2_000);

    const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
    const patches = requests.filter((r) => r.method === 'PATCH' && r.path === '/rest/v1/devices');
    expect(patches.length).toBeGreaterThanOrEqual(2);
    expect(patches.every((r) => r.status >= 200 && r.status < 300)).toBe(true);

    const session = file.saved.desktop_session as Session;
    const listed = await fetch(`${backend.origin}/api/devices`, { headers: { Authorization: `Bearer ${session.access_token}` } });
    const { devices } = (await listed.json()) as { devices: { id: string; last_seen: string }[] };
    const mine = devices.find((d) => d.id === rowId)!;
    expect(two.map((p) => p.payload.at)).toContain(mine.last_seen);
    expect(notifications()).toEqual([]);
  });

  it("a phone's pulse marks the phone online in the device list", async () => {
    const { userId, prepared: phone } = await signedInPopover(phoneOf);
    // The first device poll starts with the inbox and shows skeleton rows until it has its answer.
    await eventually(() => app().querySelector(`[data-device-id="${phone.device.id}"]`), 'the phone listed');
    expect(app().querySelector(`[data-device-id="${phone.device.id}"] .device-icon.online`)).toBeNull();

    const channel = phone.client.channel(`account_presence:${userId}`, { config: { private: true } });
    await subscribe(channel);
    const sent = await channel.send({ type: 'broadcast', event: 'pulse', payload: { device_id: phone.device.id, at: new Date().toISOString() } });
    expect(sent).toBe('ok');
    await eventually(
      () => app().querySelector(`[data-device-id="${phone.device.id}"] .device-icon.online`),
      'the phone marked online',
      5_000,
    );
    expect(app().querySelector(`[data-device-id="${phone.device.id}"] .device-meta-text`)!.textContent).toBe('Online');
  });

  it("a transfer to this desktop reaches the receive window; another account's does not", async () => {
    const { email, rowId } = await signedInPopover();
    const phone = await phoneOf(email);

    // Another account: its phone sends to its own desktop, first. Deliveries on one socket keep their
    // order, so had it reached this inbox it would have come before this desktop's own transfer.
    const otherEmail = `other-${accounts}@example.org`;
    const other = await phoneOf(otherEmail);
    const { device: otherDesktop } = await backend.control<{ device: ControlDevice }>('POST', 'devices', { email: otherEmail, name: 'Other desk', type: 'desktop' });
    await postTransfer(other.session.access_token, other.device.id, otherDesktop.id);

    const transferId = await postTransfer(phone.session.access_token, phone.device.id, rowId);
    const emitted = () => bridge.callsOf('plugin:event|emit_to').filter((c) => c.event === 'transfer-incoming');
    await eventually(() => emitted().length > 0, 'the transfer-incoming event');
    expect(emitted()).toEqual([{ target: 'receive', event: 'transfer-incoming', payload: { transferId } }]);
    expect(bridge.callsOf('plugin:window|show')).toContainEqual({ label: 'receive' });
  });

  it('transfers the inbox could not hear reach the receive window once: after its restart on a focus, and after a new start of the program', async () => {
    const { email, rowId } = await signedInPopover();
    const phone = await phoneOf(email);
    const handedOver = () =>
      bridge
        .callsOf('plugin:event|emit_to')
        .filter((c) => c.event === 'transfer-incoming')
        .map((c) => (c.payload as { transferId: string }).transferId);
    // The device's first sign-in: it receives from that moment on.
    await eventually(() => (file.saved.desktop_inbox_marks as Record<string, unknown> | undefined)?.[rowId], 'the inbox mark');

    // Not subscribed (as while the popover starts its services again): two transfers, then the restart of a focus.
    (await import('../../src/popover/inbox')).stopTransferInbox();
    const missed = [await postTransfer(phone.session.access_token, phone.device.id, rowId), await postTransfer(phone.session.access_token, phone.device.id, rowId)];
    bridge.deliver('zorvu://focus', null, 'main');
    await eventually(() => handedOver().length === 2, 'the missed transfers');
    expect(handedOver()).toEqual(missed);
    const live = await postTransfer(phone.session.access_token, phone.device.id, rowId);
    await eventually(() => handedOver().length === 3, 'the live transfer');

    // The program ends, a transfer comes, the program starts again on the same store file.
    await eventually(() => {
      const mark = (file.saved.desktop_inbox_marks as Record<string, { handled: { id: string }[] }>)[rowId];
      return mark.handled.some((h) => h.id === live);
    }, 'the live transfer stored as handed over');
    await closePage();
    const whileAway = await postTransfer(phone.session.access_token, phone.device.id, rowId);
    await openPage();
    const { mountCurrentWindow } = await import('../../src/router');
    await mountCurrentWindow();
    await eventually(() => handedOver().length > 0, 'the transfer sent while away');
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(handedOver()).toEqual([whileAway]);
  });

  // A device's first mark comes from the backend's clock: with this
  // computer's clock off by an hour either way, the transfers it had before
  // its first sign-in stay history and none sent after is missed.
  it.each([
    { server: 'an hour ahead of this computer', offsetMs: 3_600_000 },
    { server: 'half an hour behind this computer', offsetMs: -1_800_000 },
  ])('a device that has no inbox mark yet, the server $server: nothing before it is handed over, everything after it is, once', async ({ offsetMs }) => {
    await backend.control('POST', 'clock', { offset_ms: offsetMs });
    try {
      const { email, rowId } = await signedInPopover();
      const phone = await phoneOf(email);
      const handedOver = () =>
        bridge
          .callsOf('plugin:event|emit_to')
          .filter((c) => c.event === 'transfer-incoming')
          .map((c) => (c.payload as { transferId: string }).transferId);
      const send = () => postTransfer(phone.session.access_token, phone.device.id, rowId);
      const start = async () => {
        await openPage();
        const { mountCurrentWindow } = await import('../../src/router');
        await mountCurrentWindow();
        await eventually(() => inboxSubscribed(rowId), 'the inbox subscription');
      };
      const handledStored = (id: string) =>
        (file.saved.desktop_inbox_marks as Record<string, { handled: { id: string }[] }> | undefined)?.[rowId]?.handled.some((h) => h.id === id);

      // The program ends; its store comes without a mark (as from a version that kept none); two transfers come meanwhile.
      await closePage();
      file.values.delete('desktop_inbox_marks');
      const before = [await send(), await send()];
      await start();
      await eventually(() => (file.saved.desktop_inbox_marks as Record<string, unknown> | undefined)?.[rowId], 'the first inbox mark');
      const live = await send();
      await eventually(() => handedOver().length > 0, 'the live transfer');
      await eventually(() => handledStored(live), 'the live transfer stored as handed over');
      expect(handedOver()).toEqual([live]);

      await closePage();
      const away = await send();
      await start();
      await eventually(() => handedOver().length > 0, 'the transfer sent while away');
      await new Promise((resolve) => setTimeout(resolve, 500));
      expect(handedOver()).toEqual([away]);
      expect(handedOver()).not.toContain(before[0]);
    } finally {
      await backend.control('POST', 'clock', { offset_ms: 0 });
    }
  });

  it('the removal of this device from the account signs the desktop out', async () => {
    const { rowId } = await signedInPopover();
    await backend.control('POST', 'devices/remove', { device_id: rowId });
    await eventually(() => app().querySelector('#sign-in-btn'), 'the signed-out view');
    await eventually(() => notifications().length === 2, 'the two notifications');
    expect(notifications()).toEqual([REMOVED, REMOVED]);
    expect(file.saved).not.toHaveProperty('desktop_session');
    expect(file.saved).not.toHaveProperty('desktop_device_row_id');
    const { getSharedClient } = await import('../../src/session/backend-client');
    expect(getSharedClient()).toBeNull();
  });

  it('presence and the inbox outlive the first access token: its refresh reaches their channels', async () => {
    const { email, rowId } = await signedInPopover();
    const phone = await phoneOf(email);
    const first = file.saved.desktop_session as Session;
    const pulsesSince = async (since: number) => {
      const { broadcasts } = await backend.control<{ broadcasts: { event: string; payload: { device_id: string }; at: string }[] }>('GET', 'broadcasts');
      return broadcasts.filter((b) => b.event === 'pulse' && b.payload.device_id === rowId && Date.parse(b.at) > since).length;
    };
    // The page's clock and the backend's move together; the beats keep their real timer.
    const advance = async (ms: number) => {
      await backend.control('POST', 'clock', { advance_ms: ms });
      vi.useFakeTimers({ toFake: ['Date'], now: Date.now() + ms });
    };
    try {
      await backend.control('DELETE', 'records');
      await advance(58 * 60_000 + 30_000); // 90 s left: the next beat refreshes
      await eventually(() => (file.saved.desktop_session as Session).refresh_token !== first.refresh_token, 'the refresh', 8_000);
      await advance(2 * 60_000); // the first token has expired
      const { now_ms } = await backend.control<{ now_ms: number }>('GET', 'clock');
      await eventually(async () => (await pulsesSince(now_ms)) >= 1, 'a pulse after the first token expired', 6_000);

      // The phone's own token has run out too: it signs in anew.
      const { session: phoneNow } = await account(email);
      const transferId = await postTransfer(phoneNow.access_token, phone.device.id, rowId);
      const emitted = () => bridge.callsOf('plugin:event|emit_to').filter((c) => c.event === 'transfer-incoming');
      await eventually(() => emitted().some((c) => (c.payload as { transferId: string }).transferId === transferId), 'the transfer-incoming event', 8_000);
      const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
      expect(requests.filter((r) => r.path === '/auth/v1/token').map((r) => r.status)).toEqual([200]);
      // The arrival's notification (the sender read with the refreshed token), and no failure's.
      await eventually(() => notifications().length > 0, 'the notification of the arrival');
      expect(notifications()).toEqual(['From Phone']);
    } finally {
      vi.useRealTimers();
      await backend.control('POST', 'clock', { offset_ms: 0 });
    }
  });
});
