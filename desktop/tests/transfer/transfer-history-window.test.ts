// The transfer history: the grouping of records into lines and their texts,
// and the window in happy-dom against a fake web service: its views, the
// filter, Refresh, and the paging on scroll of `th-body` with the 100 px rule.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';
import { deferred, FakeStoreFile, storedSession } from '../session/fixtures';
import { FakeServices, installServiceSettings, json } from './fixtures';

type HistoryModule = typeof import('../../src/windows/transfer-history-window');
type Row = import('../../src/transfer/transfer-records').TransferListRow;
let mod: HistoryModule;
let win: InstanceType<HistoryModule['TransferHistoryWindow']>;
let bridge: FakeBridge;
let store: FakeStoreFile;
let services: FakeServices;

const NOW = Date.parse('2025-06-01T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

let ids = 0;
function row(fields: Partial<Row> & { ageMs?: number } = {}): Row {
  ids += 1;
  const { ageMs = ids * MIN, ...rest } = fields;
  return {
    id: `r-${ids}`,
    sender_device_id: 'd-me',
    file_type: 'text',
    file_name: null,
    created_at: ago(ageMs),
    status: 'completed',
    send_batch_id: null,
    sender: { name: 'This PC' },
    receiver: { name: 'Phone' },
    ...rest,
  };
}

describe('grouping and texts', () => {
  beforeEach(async () => {
    vi.resetModules();
    mod = await import('../../src/windows/transfer-history-window');
  });

  const group = (rows: Row[], me: string | null = 'd-me') => mod.groupTransferRows(rows, me, NOW);

  it('joins the records of one send into one line, receivers newest first, each once', () => {
    const items = group([
      row({ send_batch_id: 'b1', receiver: { name: 'Laptop' }, ageMs: 3 * MIN }),
      row({ send_batch_id: ' b1 ', receiver: { name: 'Phone' }, ageMs: 4 * MIN }),
      row({ send_batch_id: 'b1', receiver: { name: 'Laptop' }, ageMs: 5 * MIN }),
      row({ ageMs: 1 * MIN, file_type: 'link' }),
    ]);
    expect(items.map((i) => [i.type, i.partiesLine, i.time])).toEqual([
      ['link', '>> Phone', '1m ago'],
      ['text', '>> Laptop, Phone', '3m ago'],
    ]);
  });

  it('a batch takes the newest non-empty name; with none it reads "Transfer"', () => {
    const named = group([
      row({ send_batch_id: 'b', file_name: '  ', ageMs: MIN }),
      row({ send_batch_id: 'b', file_name: ' report.pdf ', ageMs: 2 * MIN }),
      row({ send_batch_id: 'b', file_name: 'old.pdf', ageMs: 3 * MIN }),
    ]);
    expect(named.map((i) => i.displayTitle)).toEqual(['report.pdf']);
    expect(group([row({ send_batch_id: 'c' }), row({ send_batch_id: 'c', receiver: null })]).map((i) => [i.displayTitle, i.partiesLine])).toEqual([
      ['Transfer', '>> Phone'],
    ]);
    expect(group([row({ send_batch_id: 'd', receiver: { name: ' ' } })])[0].partiesLine).toBe('>> Unknown device');
  });

  it('a received batch names only the newest sender; a received line without one reads "Unknown device"', () => {
    const items = group([
      row({ sender_device_id: 'd-phone', send_batch_id: 'r', sender: { name: ' Phone ' }, ageMs: MIN }),
      row({ sender_device_id: 'd-phone', send_batch_id: 'r', sender: { name: 'Tablet' }, ageMs: 2 * MIN }),
      row({ sender_device_id: 'd-x', sender: null, ageMs: 3 * MIN }),
    ]);
    expect(items.map((i) => [i.direction, i.partiesLine])).toEqual([
      ['received', 'From: Phone'],
      ['received', 'From: Unknown device'],
    ]);
  });

  it('white-space batch ids stand alone; without a device row id every line is sent', () => {
    const items = group([row({ send_batch_id: '  ' }), row({ send_batch_id: '  ' }), row({ sender_device_id: 'd-phone' })], null);
    expect(items).toHaveLength(3);
    expect(items.every((i) => i.direction === 'sent' && i.partiesLine.startsWith('>> '))).toBe(true);
  });

  it('orders by creation time, newest first, equal times in arrival order, and shows a repeated record once', () => {
    const a = row({ ageMs: HOUR, file_name: 'a' });
    const b = row({ ageMs: HOUR, file_name: 'b' });
    const c = row({ ageMs: MIN, file_name: 'c' });
    expect(group([a, b, c, { ...a }]).map((i) => i.displayTitle)).toEqual(['c', 'a', 'b']);
  });

  it.each([
    [59_000, 'Just now'],
    [-5 * MIN, 'Just now'],
    [60_000, '1m ago'],
    [59 * MIN + 59_000, '59m ago'],
    [HOUR, '1h ago'],
    [23 * HOUR + 59 * MIN, '23h ago'],
    [DAY, '1d ago'],
    [6 * DAY + 23 * HOUR, '6d ago'],
  ])('%d ms ago reads %s', (age, text) => {
    expect(mod.formatRelativeTime(ago(age), NOW)).toBe(text);
  });

  it('seven days or more read as the locale date', () => {
    expect(mod.formatRelativeTime(ago(7 * DAY), NOW)).toBe(new Date(NOW - 7 * DAY).toLocaleDateString());
  });

  it.each([
    ['completed', 'th-status-dot th-status-completed'],
    ['failed', 'th-status-dot th-status-failed'],
    ['expired', 'th-status-dot th-status-expired'],
    ['pending', 'th-status-dot th-status-pending'],
    ['constructor', 'th-status-dot th-status-pending'],
  ])('status %s has the dot %s', (status, classes) => {
    expect(mod.statusDotClasses(status)).toBe(classes);
  });

  it.each([
    ['image', 'image'],
    ['file', 'file'],
    ['link', 'link'],
    ['text', 'text'],
    ['video', 'text'],
    [null, 'text'],
  ])('file_type %j is shown as %s', (fileType, type) => {
    expect(mod.normalizeTransferType(fileType)).toBe(type);
  });
});

// The list body has no layout in happy-dom: it gets a height of 400 px and
// 60 px per line, and, as in a browser, a change of its scroll position is a
// scroll event.
const CLIENT_HEIGHT = 400;
const ROW_HEIGHT = 60;
function giveBodyLayout(body: HTMLElement): void {
  let top = 0;
  Object.defineProperty(body, 'clientHeight', { configurable: true, get: () => CLIENT_HEIGHT });
  Object.defineProperty(body, 'scrollHeight', { configurable: true, get: () => Math.max(CLIENT_HEIGHT, body.querySelectorAll('.th-row').length * ROW_HEIGHT) });
  Object.defineProperty(body, 'scrollTop', {
    configurable: true,
    get: () => top,
    set: (value: number) => {
      const next = Math.max(0, Math.min(value, body.scrollHeight - CLIENT_HEIGHT));
      if (next === top) return;
      top = next;
      setTimeout(() => body.dispatchEvent(new Event('scroll')), 0);
    },
  });
}

const app = () => document.getElementById('app')!;
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => app().querySelector<T>(selector);
const body = () => $('#th-body')!;
const pageRequests = () => services.fetch.to('GET /api/transfers').map((r) => `${r.url.searchParams.get('limit')}/${r.url.searchParams.get('offset')}`);
const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** Scrolls the body so that its end is the given distance below the view. */
async function scrollToEnd(distance = 0): Promise<void> {
  body().scrollTop = body().scrollHeight - CLIENT_HEIGHT - distance;
  body().dispatchEvent(new Event('scroll'));
  await settle();
}

/** Sets the scroll position without the scroll event a user's scroll makes. */
function placeScroll(top: number): void {
  Object.defineProperty(body(), 'scrollTop', { configurable: true, writable: true, value: top });
}

// What the windows of the tests listen for on the document, taken off after each test.
const documentListeners: [string, EventListenerOrEventListenerObject][] = [];
function recordDocumentListeners(): void {
  const add = document.addEventListener.bind(document);
  vi.spyOn(document, 'addEventListener').mockImplementation((type: string, listener: EventListenerOrEventListenerObject, options?: boolean | AddEventListenerOptions) => {
    documentListeners.push([type, listener]);
    add(type, listener, options);
  });
}
function removeDocumentListeners(): void {
  for (const [type, listener] of documentListeners.splice(0)) document.removeEventListener(type, listener);
}

async function mountWindow({ session = true, rowId = 'd-me' as string | null } = {}): Promise<void> {
  vi.resetModules();
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  bridge = installFakeBridge('transfer-history').handle('show_notification', () => null);
  store = new FakeStoreFile({ ...(session ? { desktop_session: storedSession(3600) } : {}), ...(rowId ? { desktop_device_row_id: rowId } : {}) });
  store.install(bridge);
  installServiceSettings();
  mod = await import('../../src/windows/transfer-history-window');
  win = new mod.TransferHistoryWindow();
  const mounting = win.mount(app());
  giveBodyLayout(body());
  await mounting;
  await frame();
}

describe('the window', () => {
  beforeEach(() => {
    recordDocumentListeners();
    services = new FakeServices().install();
    services.transfers = Array.from({ length: 45 }, (_, i) => row({ ageMs: (i + 1) * MIN, file_name: `f${i + 1}` }));
  });

  afterEach(() => {
    removeDocumentListeners();
  });

  it('puts its shell class on the page and shows the first page of 20', async () => {
    await mountWindow();
    for (const element of [document.documentElement, document.body, app()]) expect(element.classList.contains('is-transfer-history-shell')).toBe(true);
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect(pageRequests()).toEqual(['20/0']);
    expect($('.th-row-title')!.textContent).toBe('f1');
    expect($('.th-parties')!.textContent).toBe('>> Phone');
    expect($('.th-type-icon')!.className).toBe('th-type-icon th-type-text');
    expect($('.th-end-note')).toBeNull();
    expect($<HTMLButtonElement>('#th-refresh')!.disabled).toBe(false);
    expect($('#th-refresh')!.classList.contains('th-refresh-busy')).toBe(false);
  });

  it('shows the skeleton and a busy, disabled Refresh while the first page loads', async () => {
    const answer = deferred<void>();
    const original = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo, init?: RequestInit) => {
      await answer.promise;
      return original(input, init);
    });
    vi.resetModules();
    document.body.innerHTML = '<div id="app"></div>';
    bridge = installFakeBridge('transfer-history');
    new FakeStoreFile({ desktop_session: storedSession(3600) }).install(bridge);
    installServiceSettings();
    mod = await import('../../src/windows/transfer-history-window');
    win = new mod.TransferHistoryWindow();
    const mounting = win.mount(app());
    await settle();
    expect(app().querySelectorAll('.th-skeleton-row')).toHaveLength(8);
    expect($('.th-skeleton-wrap')!.getAttribute('aria-label')).toBe('Loading transfer history');
    expect($('#th-refresh')!.classList.contains('th-refresh-busy')).toBe(true);
    expect($('#th-refresh')!.getAttribute('aria-busy')).toBe('true');
    expect($<HTMLButtonElement>('#th-refresh')!.disabled).toBe(true);
    answer.resolve();
    await mounting;
    expect($('#th-refresh')!.hasAttribute('aria-busy')).toBe(false);
  });

  it('loads the next page within 100 px of the end, one at a time, until a short page', async () => {
    await mountWindow();
    await scrollToEnd(101);
    expect(pageRequests()).toEqual(['20/0']);
    const answer = deferred<void>();
    const original = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo, init?: RequestInit) => {
      await answer.promise;
      return original(input, init);
    });
    await scrollToEnd(100);
    await vi.waitFor(() => expect($('#th-list-footer')!.textContent).toBe('Loading more…'));
    await scrollToEnd(0);
    await scrollToEnd(0);
    answer.resolve();
    // The page began at the end: the view stays at the new end, which asks for the next page at once.
    await vi.waitFor(() => expect(pageRequests()).toEqual(['20/0', '20/20', '20/40']));
    await vi.waitFor(() => expect($('.th-end-note')?.textContent).toBe('End of history'));
    expect(app().querySelectorAll('.th-row')).toHaveLength(45);
    await frame();
    expect(body().scrollTop).toBe(45 * ROW_HEIGHT - CLIENT_HEIGHT);
    expect($('#th-list-footer')!.textContent).toBe('');
    await scrollToEnd(0);
    expect(pageRequests()).toHaveLength(3);
  });

  // 1,200 px of lines in a 400 px body; the page then adds 1,200 px more.
  it.each([
    ['110 px from the end stays at the new end', 690, 40 * ROW_HEIGHT - CLIENT_HEIGHT],
    ['130 px from the end keeps its lines in view', 670, 670 + 20 * ROW_HEIGHT],
    ['at the top keeps its lines in view', 0, 20 * ROW_HEIGHT],
  ])('a page begun %s', async (_name, top, after) => {
    await mountWindow();
    placeScroll(top);
    await win.loadMore();
    await frame();
    expect(body().scrollTop).toBe(after);
  });

  it('an empty further page ends the history; a first page of exactly 20 does not', async () => {
    services.transfers = services.transfers.slice(0, 20);
    await mountWindow();
    expect($('.th-end-note')).toBeNull();
    await scrollToEnd();
    await vi.waitFor(() => expect($('.th-end-note')?.textContent).toBe('End of history'));
    expect(pageRequests()).toEqual(['20/0', '20/20']);
  });

  it('a short first page ends the history at once; lines that fit ask for nothing', async () => {
    services.transfers = services.transfers.slice(0, 3);
    await mountWindow();
    expect($('.th-end-note')!.getAttribute('role')).toBe('status');
    expect(pageRequests()).toEqual(['20/0']);
  });

  it('a failed further page is a notification; the list stays and the same page is asked again', async () => {
    await mountWindow();
    services.fetch.requests.length = 0;
    const original = globalThis.fetch;
    let fail = true;
    vi.stubGlobal('fetch', (input: RequestInfo, init?: RequestInit) =>
      fail && String(input).includes('offset=20') ? Promise.resolve(json({ error: 'transfers_busy' }, 503)) : original(input, init),
    );
    await win.loadMore();
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Zorvu', body: 'transfers_busy' }]);
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect(win.hasMore).toBe(true);
    fail = false;
    await win.loadMore();
    expect(app().querySelectorAll('.th-row')).toHaveLength(40);
    expect(pageRequests()).toEqual(['20/20']);
  });

  it('records of one batch split over two pages join one line where the newest stands', async () => {
    services.transfers = [
      ...Array.from({ length: 19 }, (_, i) => row({ ageMs: (i + 2) * MIN })),
      row({ send_batch_id: 'split', ageMs: MIN / 2, receiver: { name: 'Laptop' } }),
      row({ send_batch_id: 'split', ageMs: 30 * MIN, receiver: { name: 'Tablet' } }),
    ];
    // The service lists newest first; the batch's second record is on page 2.
    await mountWindow();
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect($('.th-parties')!.textContent).toBe('>> Laptop');
    await win.loadMore();
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect($('.th-parties')!.textContent).toBe('>> Laptop, Tablet');
  });

  it('filters without a request and scrolls to the top; no matching line shows the empty view without a scroll handler', async () => {
    services.transfers = [row({ sender_device_id: 'd-phone', sender: { name: 'Phone' }, file_name: 'in' }), ...services.transfers];
    await mountWindow();
    placeScroll(300);
    $('[data-filter="received"]')!.click();
    await frame();
    expect([...app().querySelectorAll('.th-row-title')].map((t) => t.textContent)).toEqual(['in']);
    expect($('.th-chip-active')!.getAttribute('data-filter')).toBe('received');
    expect(app().querySelectorAll('.th-chip-active')).toHaveLength(1);
    expect(body().scrollTop).toBe(0);

    services.transfers = services.transfers.slice(1, 4);
    $('#th-refresh')!.click();
    await vi.waitFor(() => expect($('.th-empty-title')?.textContent).toBe('No transfers'));
    expect($('.th-empty-sub')!.textContent).toBe('Sent and received items will appear here.');
    expect(win.boundScroll).toBeNull();
    $('[data-filter="sent"]')!.click();
    expect(app().querySelectorAll('.th-row')).toHaveLength(3);
    expect(win.boundScroll).not.toBeNull();
    expect(pageRequests()).toEqual(['20/0', '20/0']);
    // A click beside the chips changes nothing.
    $('#th-filters')!.click();
    expect($('.th-chip-active')!.getAttribute('data-filter')).toBe('sent');
  });

  it('without a session shows the not-signed-in view, and Refresh after sign-in loads the list', async () => {
    await mountWindow({ session: false });
    expect($('.th-empty-title')!.textContent).toBe('Not signed in');
    expect($('.th-empty-sub')!.textContent).toBe('Open the menu bar popover and sign in to see your transfers.');
    await win.loadMore();
    expect(pageRequests()).toEqual([]);
    store.values.set('desktop_session', storedSession(3600));
    $('#th-refresh')!.click();
    await vi.waitFor(() => expect(app().querySelectorAll('.th-row')).toHaveLength(20));
  });

  it('a failed full load shows its message as text, and asks for no further page', async () => {
    vi.stubGlobal('fetch', () => Promise.resolve(json({ error: '<b>transfers_down</b>' }, 500)));
    await mountWindow();
    expect($('.th-empty-title')!.textContent).toBe('Could not load history');
    expect($('.th-empty-sub')!.textContent).toBe('<b>transfers_down</b>');
    expect(app().querySelector('.th-empty-sub b')).toBeNull();
    await win.loadMore();
    expect(win.loadMoreInFlight).toBe(false);
  });

  it('escapes titles and names', async () => {
    services.transfers = [row({ file_name: '<img src=x>', receiver: { name: '"><b>' } })];
    await mountWindow();
    expect($('.th-row-title')!.textContent).toBe('<img src=x>');
    expect($('.th-parties')!.textContent).toBe('>> "><b>');
    expect(app().querySelector('.th-list img, .th-list b')).toBeNull();
  });

  it('with no device row id every line is sent and Received shows none', async () => {
    services.transfers = [row({ sender_device_id: 'd-phone' })];
    await mountWindow({ rowId: null });
    expect($('.th-parties')!.textContent).toBe('>> Phone');
    $('[data-filter="received"]')!.click();
    expect($('.th-empty-title')!.textContent).toBe('No transfers');
  });

  describe('loads again when shown and when the account changes', () => {
    let visibility: DocumentVisibilityState;
    beforeEach(() => {
      visibility = 'hidden';
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    });
    afterEach(() => {
      delete (document as { visibilityState?: unknown }).visibilityState;
    });

    const titles = () => [...app().querySelectorAll('.th-row-title')].map((t) => t.textContent);
    const setVisible = (visible: boolean) => {
      visibility = visible ? 'visible' : 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const shown = async () => {
      await vi.waitFor(() => expect($('.th-skeleton-wrap')).toBeNull());
      await frame();
    };

    it('each showing of the window loads the list again, with what was sent meanwhile', async () => {
      await mountWindow();
      setVisible(true);
      await shown();
      expect(pageRequests()).toEqual(['20/0', '20/0']);
      services.transfers.unshift(row({ ageMs: 0, file_name: 'just sent' }));
      setVisible(false);
      expect(pageRequests()).toHaveLength(2);
      setVisible(true);
      await shown();
      expect(pageRequests()).toEqual(['20/0', '20/0', '20/0']);
      expect(titles()[0]).toBe('just sent');
    });

    it.each([
      ['shown already', true, ['20/0', '20/0']],
      ['hidden (its showing loads it)', false, ['20/0']],
    ])('the popover\'s open request loads the list again when the window is %s', async (_name, visible, requests) => {
      await mountWindow();
      visibility = visible ? 'visible' : 'hidden';
      bridge.deliver('transfer-history-open', {}, 'transfer-history');
      await settle();
      await shown();
      expect(pageRequests()).toEqual(requests);
    });

    it('a sign-in the popover reports replaces "Not signed in" with the list; a sign-out replaces the list', async () => {
      await mountWindow({ session: false });
      expect($('.th-empty-title')!.textContent).toBe('Not signed in');
      store.values.set('desktop_session', storedSession(3600));
      bridge.deliver('zorvu-session-changed', {});
      await vi.waitFor(() => expect(app().querySelectorAll('.th-row')).toHaveLength(20));
      store.values.delete('desktop_session');
      bridge.deliver('zorvu-session-changed', {});
      await vi.waitFor(() => expect($('.th-empty-title')?.textContent).toBe('Not signed in'));
      expect(app().querySelectorAll('.th-row')).toHaveLength(0);
    });

    it('a full load overtaken by a newer one leaves the window to it: a sign-out while the list loads ends "Not signed in"', async () => {
      await mountWindow();
      const answer = deferred<void>();
      const original = globalThis.fetch;
      let held = 0;
      vi.stubGlobal('fetch', async (input: RequestInfo, init?: RequestInit) => {
        held += 1;
        await answer.promise;
        return original(input, init);
      });
      setVisible(true);
      await vi.waitFor(() => expect(held).toBe(1));
      store.values.delete('desktop_session');
      bridge.deliver('zorvu-session-changed', {});
      await vi.waitFor(() => expect($('.th-empty-title')?.textContent).toBe('Not signed in'));
      expect($<HTMLButtonElement>('#th-refresh')!.disabled).toBe(false);
      answer.resolve();
      await settle();
      await frame();
      expect($('.th-empty-title')!.textContent).toBe('Not signed in');
      expect(win.rawRows).toEqual([]);
      expect(win.loading).toBe(false);
    });
  });

  it('a page that arrives after Refresh began is set aside', async () => {
    await mountWindow();
    const answer = deferred<void>();
    const original = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo, init?: RequestInit) => {
      if (String(input).includes('offset=20')) await answer.promise;
      return original(input, init);
    });
    const more = win.loadMore();
    await settle();
    await win.loadInitial();
    answer.resolve();
    await more;
    expect(win.rawRows).toHaveLength(20);
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
  });
});
