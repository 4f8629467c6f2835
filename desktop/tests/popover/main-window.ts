// The `main` window of the realtime tests: a page just loaded (fresh module
// state) on a signed-in store file, the shared backend client made by the
// session module against a fake fetch, and fake channels on that client.
// The `receive` window it hands transfers to answers for each one that its
// flow has ended, at once, unless the test says otherwise.

import { vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile, installFakeFetch, json, storedSession, USER, type Route } from '../session/fixtures';
import { fakeChannelsOn, type FakeChannels } from './fake-channel';

export const ROW_ID = 'dev-desktop-1';
export const SESSION = storedSession(3600, 'rt-1');

export interface MainWindow {
  presence: typeof import('../../src/popover/presence');
  inbox: typeof import('../../src/popover/inbox');
  backend: typeof import('../../src/session/backend-client');
  store: typeof import('../../src/session/auth-store');
  bridge: FakeBridge;
  file: FakeStoreFile;
  fetch: ReturnType<typeof installFakeFetch>;
  realtime: FakeChannels;
  /**
   * How the receive window ends the flow of each transfer it is handed:
   * shown (the default), failed (`retry` when for a reason that passes), or
   * never (null: no answer comes). Read at each hand-over.
   */
  receiveOutcome: (transferId: string) => { retry: boolean } | null;
}

export const FLOW_ENDED_EVENT = 'zorvu-transfer-flow-ended';

const user: Route = () => json({ id: USER.id, aud: 'authenticated', email: USER.email });
/** PostgREST's answer to an update without a returned representation. */
export const updated: Route = () => new Response(null, { status: 204 });

let open: MainWindow | null = null;

/**
 * Loads the window; `routes` add to (or replace) the fake backend's routes.
 * The window opened before is closed first. `file` is the store file the
 * page finds (that of an earlier page, for a restart of the program).
 */
export async function openMainWindow(
  routes: Record<string, Route> = {},
  file = new FakeStoreFile({ desktop_session: SESSION, desktop_device_row_id: ROW_ID }),
): Promise<MainWindow> {
  closeMainWindow();
  // What the page before still had under way (the ends of its flows, the
  // store writes after them) would otherwise reach this page's bridge.
  await drain();
  vi.resetModules();
  const bridge = file
    .install(installFakeBridge('main'))
    .handle('show_notification', () => null)
    .handle('plugin:window|get_all_windows', () => ['main', 'receive'])
    .handle('plugin:window|show', () => null)
    .handle('plugin:window|set_focus', () => null);
  const fetch = installFakeFetch({
    'GET /auth/v1/user': user,
    'PATCH /rest/v1/devices': updated,
    // The inbox's catch-up: nothing missed.
    'GET /rest/v1/transfers': () => json([]),
    ...routes,
  });
  const backend = await import('../../src/session/backend-client');
  bridge.handle('plugin:event|emit_to', (args) => {
    const payload = args.payload as { transferId?: string } | null;
    if (args.event === 'transfer-incoming' && typeof payload?.transferId === 'string') {
      const transferId = payload.transferId;
      const outcome = win.receiveOutcome(transferId);
      if (outcome) setImmediate(() => bridge.deliver(FLOW_ENDED_EVENT, { transferId, ...outcome }, 'main'));
    }
    return null;
  });
  const win: MainWindow = {
    presence: await import('../../src/popover/presence'),
    inbox: await import('../../src/popover/inbox'),
    backend,
    store: await import('../../src/session/auth-store'),
    bridge,
    file,
    fetch,
    realtime: fakeChannelsOn(await backend.ensureSharedClient(SESSION)),
    receiveOutcome: () => ({ retry: false }),
  };
  open = win;
  return win;
}

/**
 * Stops what the last window started: its wake listeners on the document
 * would otherwise beat into the next test.
 */
export function closeMainWindow(): void {
  if (!open) return;
  open.presence.stopPresence();
  open.inbox.stopTransferInbox();
  open.backend.dropSharedClient();
  open = null;
}

/** After each test: closes the window (tests/setup.ts undoes the bridge, the clock, stubbed globals and spies). */
export function tearDownMainWindow(): void {
  closeMainWindow();
}

const turn = () => new Promise<void>((resolve) => setImmediate(resolve));

/**
 * Lets pending work run until the check holds, for at most ten seconds of
 * real time (which only a failing test, or a loaded machine, comes near),
 * without moving any clock the page sees (real or fake).
 */
export async function until(check: () => boolean, deadlineMs = 10_000): Promise<void> {
  const deadline = performance.now() + deadlineMs;
  while (!check()) {
    if (performance.now() > deadline) throw new Error('the expected state was not reached');
    await turn();
  }
}

/** Lets every pending callback run (a few turns of the event loop). */
export async function drain(turns = 20): Promise<void> {
  for (let i = 0; i < turns; i += 1) await turn();
}

/** Fake timers for the intervals and time-outs of the page; the event loop's own turns stay real. */
export function useFakeClock(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
}
