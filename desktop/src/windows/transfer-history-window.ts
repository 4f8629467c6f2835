// The transfer history (window `transfer-history`): what this desktop sent
// and received, newest first, 20 records a page, with the filter All / Sent
// / Received and a Refresh button. Nothing is decrypted: a line shows what
// a record carries in clear. The records of one send to several devices,
// joined by their batch id, are one line. The list loads at mount, on
// Refresh, each time the window is shown and when the account signed in
// changes; scrolling to within 100 px of its end loads the next page.

import { escapeHtml } from '../html';
import { DRAWINGS, lineIcon } from '../line-icon';
import { loadDeviceRowId, loadSession } from '../session/auth-store';
import { ensureFreshSession, syncSharedClientSession } from '../session/backend-client';
import { fetchTransfers } from '../session/web-service';
import { errorText } from '../shell/core';
import { showNotification } from '../shell/notification';
import type { TransferListRow } from '../transfer/transfer-records';
import { onSessionChanged, onTransferHistoryOpen } from '../window-events';
import { addShellClass, type WindowClass } from './window-class';

export const HISTORY_PAGE_SIZE = 20;
export const SKELETON_ROW_COUNT = 8;
/** A further page is asked for within this many pixels of the end of the list. */
export const LOAD_MORE_THRESHOLD_PX = 100;
/** A page that starts loading this close to the end keeps the view at the end. */
export const KEEP_BOTTOM_THRESHOLD_PX = 120;
export const SIGN_IN_REQUIRED = 'sign_in_required';

export type HistoryFilter = 'all' | 'sent' | 'received';
export type TransferDirection = 'sent' | 'received';
export type TransferType = 'text' | 'link' | 'image' | 'file';

export interface TransferHistoryItem {
  type: TransferType;
  displayTitle: string;
  partiesLine: string;
  time: string;
  direction: TransferDirection;
  status: string;
}

export type ScrollPlacement =
  | { resetScroll: true }
  | { scrollKeepBottom: true }
  | { preserveScroll: true; prevScrollTop: number; prevScrollHeight: number };

const trimmed = (value: string | null | undefined) => (typeof value === 'string' ? value.trim() : '');
const partyName = (party: TransferListRow['sender']) => trimmed(party?.name);
const timeOf = (row: TransferListRow) => Date.parse(row.created_at);

export function transferDirection(row: TransferListRow, deviceRowId: string | null): TransferDirection {
  if (deviceRowId === null) return 'sent';
  return row.sender_device_id === deviceRowId ? 'sent' : 'received';
}

export function normalizeTransferType(fileType: unknown): TransferType {
  return fileType === 'image' || fileType === 'file' || fileType === 'link' ? fileType : 'text';
}

export function transferTitle(row: TransferListRow): string {
  return trimmed(row.file_name) || 'Transfer';
}

export function partiesLineOf(row: TransferListRow, direction: TransferDirection): string {
  return direction === 'sent'
    ? `>> ${partyName(row.receiver) || 'Unknown device'}`
    : `From: ${partyName(row.sender) || 'Unknown device'}`;
}

/** "Just now", "<m>m ago", "<h>h ago", "<d>d ago", else the date in the user's locale. */
export function formatRelativeTime(createdAt: string, now: number = Date.now()): string {
  const time = Date.parse(createdAt);
  if (Number.isNaN(time)) return '';
  const s = Math.floor((now - time) / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (s < 60) return 'Just now';
  if (m < 60) return `${m}m ago`;
  if (h < 24) return `${h}h ago`;
  if (d < 7) return `${d}d ago`;
  return new Date(time).toLocaleDateString();
}

export function buildSingleItem(row: TransferListRow, deviceRowId: string | null, now = Date.now()): TransferHistoryItem {
  const direction = transferDirection(row, deviceRowId);
  return {
    type: normalizeTransferType(row.file_type),
    displayTitle: transferTitle(row),
    partiesLine: partiesLineOf(row, direction),
    time: formatRelativeTime(row.created_at, now),
    direction,
    status: row.status,
  };
}

/** One line for the rows of a batch, newest first: the newest row decides kind, time, status and direction. */
export function buildBatchItem(rows: readonly TransferListRow[], deviceRowId: string | null, now = Date.now()): TransferHistoryItem {
  const [newest] = rows;
  const direction = transferDirection(newest, deviceRowId);
  const displayTitle = rows.map((r) => trimmed(r.file_name)).find((name) => name !== '') || 'Transfer';
  let partiesLine: string;
  if (direction === 'sent') {
    const names = [...new Set(rows.map((r) => partyName(r.receiver)).filter((name) => name !== ''))];
    partiesLine = `>> ${names.length > 0 ? names.join(', ') : 'Unknown device'}`;
  } else {
    partiesLine = `From: ${partyName(newest.sender) || 'Unknown device'}`;
  }
  return {
    type: normalizeTransferType(newest.file_type),
    displayTitle,
    partiesLine,
    time: formatRelativeTime(newest.created_at, now),
    direction,
    status: newest.status,
  };
}

/**
 * The lines of the history: rows newest first (equal times in arrival
 * order), each batch as one line where its newest row stands, every other
 * row on its own; a repeated row id is shown once.
 */
export function groupTransferRows(rows: readonly TransferListRow[], deviceRowId: string | null, now = Date.now()): TransferHistoryItem[] {
  const order = (row: TransferListRow) => {
    const time = timeOf(row);
    return Number.isNaN(time) ? -Infinity : time;
  };
  const sorted = rows.map((row, index) => ({ row, index })).sort((a, b) => order(b.row) - order(a.row) || a.index - b.index).map((e) => e.row);
  const consumed = new Set<string>();
  const items: TransferHistoryItem[] = [];
  for (const row of sorted) {
    if (consumed.has(row.id)) continue;
    const key = trimmed(row.send_batch_id);
    if (key === '') {
      consumed.add(row.id);
      items.push(buildSingleItem(row, deviceRowId, now));
      continue;
    }
    const batch = sorted.filter((r) => trimmed(r.send_batch_id) === key && !consumed.has(r.id));
    // The same record on two pages joins its batch once.
    const unique = batch.filter((r, i) => batch.findIndex((o) => o.id === r.id) === i);
    for (const r of unique) consumed.add(r.id);
    items.push(buildBatchItem(unique, deviceRowId, now));
  }
  return items;
}

/** The status dot's classes: completed, failed and expired by name, any other status pending. */
export function statusDotClasses(status: string): string {
  return status === 'completed' || status === 'failed' || status === 'expired'
    ? `th-status-dot th-status-${status}`
    : 'th-status-dot th-status-pending';
}

const TYPE_ICONS: Record<TransferType, string> = {
  text: lineIcon(20, '#00d4ff', '<path d="M4 7V4h16v3M9 20h6M12 4v16"/>'),
  link: lineIcon(20, '#7b61ff', DRAWINGS.link),
  image: lineIcon(20, '#ff9f0a', DRAWINGS.picture),
  file: lineIcon(20, '#22c55e', DRAWINGS.paperclip),
};

const REFRESH_ICON = lineIcon(18, 'currentColor', DRAWINGS.refresh, { className: 'th-refresh-svg' });

function emptyView(title: string, sub: string): string {
  return `<div class="th-empty"><div class="th-empty-title">${escapeHtml(title)}</div><div class="th-empty-sub">${escapeHtml(sub)}</div></div>`;
}

function rowMarkup(item: TransferHistoryItem): string {
  return (
    '<div class="th-row" role="listitem">' +
    `<div class="th-type-icon th-type-${item.type}" aria-hidden="true">${TYPE_ICONS[item.type]}</div>` +
    '<div class="th-row-main">' +
    `<div class="th-row-title">${escapeHtml(item.displayTitle)}</div>` +
    '<div class="th-row-meta">' +
    `<span class="th-parties">${escapeHtml(item.partiesLine)}</span>` +
    `<span class="th-time-wrap"><span class="${statusDotClasses(item.status)}"></span><span class="th-time">${escapeHtml(item.time)}</span></span>` +
    '</div></div></div>'
  );
}

const SKELETON =
  '<div class="th-skeleton-wrap" aria-busy="true" aria-label="Loading transfer history">' +
  '<div class="th-list th-list-skeleton" role="presentation">' +
  Array.from(
    { length: SKELETON_ROW_COUNT },
    () =>
      '<div class="th-row th-skeleton-row" aria-hidden="true"><div class="th-skeleton-icon"></div>' +
      '<div class="th-skeleton-main"><div class="th-skeleton-line th-skeleton-title"></div><div class="th-skeleton-line th-skeleton-meta"></div></div></div>',
  ).join('') +
  '</div></div>';

/** The transfer history (window `transfer-history`). */
export class TransferHistoryWindow implements WindowClass {
  filter: HistoryFilter = 'all';
  rawRows: TransferListRow[] = [];
  items: TransferHistoryItem[] = [];
  myDeviceId: string | null = null;
  error: string | null = null;
  loading = true;
  loadingMore = false;
  hasMore = true;
  loadMoreInFlight = false;
  boundScroll: (() => void) | null = null;

  private container: HTMLElement | null = null;
  // Counts full loads, so that a further page that began before one is set aside.
  private generation = 0;

  /**
   * Shows the shell, then the first full load. The list is loaded again
   * each time the window is shown (hidden windows are not visible pages)
   * and when the popover reports another account signed in, or none; the
   * listeners are in place before the first load reads the store, so no
   * change is missed between the two.
   */
  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    addShellClass(container, 'is-transfer-history-shell');
    container.innerHTML = this.renderShell();
    this.attachListeners();
    const reload = () => {
      this.loadInitial().catch((err) => console.error('[TransferHistory] load failed:', errorText(err)));
    };
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') reload();
    });
    // Shown while already visible (behind another window, say): no visibility change comes.
    await onTransferHistoryOpen(() => {
      if (document.visibilityState === 'visible') reload();
    });
    await onSessionChanged(reload);
    await this.loadInitial();
  }

  renderShell(): string {
    return `
      <div class="transfer-history-window">
        <div class="th-toolbar">
          <div id="th-filters" class="th-filters">
            <button type="button" class="th-chip th-chip-active" data-filter="all">All</button>
            <button type="button" class="th-chip" data-filter="sent">Sent</button>
            <button type="button" class="th-chip" data-filter="received">Received</button>
          </div>
          <button type="button" id="th-refresh" class="th-refresh th-refresh-ghost" title="Refresh" aria-label="Refresh">
            <span class="th-refresh-static">${REFRESH_ICON}</span>
            <span class="th-refresh-spin-wrap" aria-hidden="true"><span class="th-refresh-spinner"></span></span>
          </button>
        </div>
        <div id="th-body" class="th-body">${SKELETON}</div>
      </div>`;
  }

  private body(): HTMLElement | null {
    return this.container?.querySelector<HTMLElement>('#th-body') ?? null;
  }

  attachListeners(): void {
    const container = this.container;
    if (!container) return;
    container.querySelector('#th-refresh')?.addEventListener('click', () => void this.loadInitial());
    const filters = container.querySelector('#th-filters');
    filters?.addEventListener('click', (event) => {
      const target = event.target as Element | null;
      const chip = target?.closest('[data-filter]');
      if (!chip || chip.tagName !== 'BUTTON' || !filters.contains(chip)) return;
      const value = chip.getAttribute('data-filter');
      if (value !== 'all' && value !== 'sent' && value !== 'received') return;
      this.filter = value;
      filters.querySelectorAll('[data-filter]').forEach((c) => c.classList.toggle('th-chip-active', c === chip));
      this.renderBody({ resetScroll: true });
    });
  }

  bindInfiniteScroll(): void {
    const body = this.body();
    if (!body) return;
    if (this.boundScroll) body.removeEventListener('scroll', this.boundScroll);
    this.boundScroll = () => this.onBodyScroll();
    body.addEventListener('scroll', this.boundScroll, { passive: true });
  }

  private unbindInfiniteScroll(): void {
    if (this.boundScroll) this.body()?.removeEventListener('scroll', this.boundScroll);
    this.boundScroll = null;
  }

  onBodyScroll(): void {
    if (this.loading || this.loadingMore || this.loadMoreInFlight || !this.hasMore || this.error !== null) return;
    const body = this.body();
    if (!body) return;
    if (body.scrollTop + body.clientHeight >= body.scrollHeight - LOAD_MORE_THRESHOLD_PX) void this.loadMore();
  }

  setFooterLoading(on: boolean): void {
    const footer = this.container?.querySelector('#th-list-footer');
    if (!footer) return;
    footer.innerHTML = on ? '<div class="th-loading-more" role="status">Loading more…</div>' : '';
  }

  /**
   * A full load. The latest one owns the window: one that a newer full load
   * overtook while it waited leaves everything to it, so the list shown is
   * always that of the store as the last load found it.
   */
  async loadInitial(): Promise<void> {
    const generation = ++this.generation;
    const overtaken = () => generation !== this.generation;
    this.loading = true;
    this.error = null;
    this.rawRows = [];
    this.items = [];
    this.hasMore = true;
    this.loadingMore = false;
    this.loadMoreInFlight = false;
    this.renderBody();
    this.setRefreshDisabled(true);
    try {
      const stored = await loadSession();
      if (overtaken()) return;
      if (!stored) {
        this.items = [];
        this.error = SIGN_IN_REQUIRED;
      } else {
        const session = await ensureFreshSession(stored);
        await syncSharedClientSession(session);
        const myDeviceId = await loadDeviceRowId();
        const page = await fetchTransfers(session, { limit: HISTORY_PAGE_SIZE, offset: 0 });
        if (overtaken()) return;
        this.myDeviceId = myDeviceId;
        this.rawRows = [...page];
        this.items = groupTransferRows(this.rawRows, this.myDeviceId);
        this.hasMore = page.length === HISTORY_PAGE_SIZE;
      }
    } catch (err) {
      if (overtaken()) return;
      this.rawRows = [];
      this.items = [];
      this.error = errorText(err);
    }
    this.loading = false;
    this.renderBody({ resetScroll: true });
    this.setRefreshDisabled(false);
  }

  async loadMore(): Promise<void> {
    if (this.loadMoreInFlight || !this.hasMore || this.loading || this.error !== null) return;
    this.loadMoreInFlight = true;
    const generation = this.generation;
    const stored = await loadSession().catch(() => null);
    if (!stored || generation !== this.generation) {
      if (generation === this.generation) this.loadMoreInFlight = false;
      return;
    }
    this.loadingMore = true;
    this.setFooterLoading(true);
    const body = this.body();
    const prevScrollTop = body?.scrollTop ?? 0;
    const prevScrollHeight = body?.scrollHeight ?? 0;
    const clientHeight = body?.clientHeight ?? 0;
    const nearEnd = !!body && prevScrollTop + clientHeight >= prevScrollHeight - KEEP_BOTTOM_THRESHOLD_PX;
    try {
      const session = await ensureFreshSession(stored);
      await syncSharedClientSession(session);
      const page = await fetchTransfers(session, { limit: HISTORY_PAGE_SIZE, offset: this.rawRows.length });
      // A full load that began meanwhile owns the list now.
      if (generation !== this.generation) return;
      if (page.length === 0) {
        this.hasMore = false;
      } else {
        this.rawRows.push(...page);
        this.items = groupTransferRows(this.rawRows, this.myDeviceId);
        if (page.length < HISTORY_PAGE_SIZE) this.hasMore = false;
      }
    } catch (err) {
      if (generation !== this.generation) return;
      showNotification('Zorvu', errorText(err)).catch((e) => console.warn('[TransferHistory] notification failed:', errorText(e)));
    }
    this.loadingMore = false;
    this.loadMoreInFlight = false;
    this.setFooterLoading(false);
    this.renderBody(nearEnd ? { scrollKeepBottom: true } : { preserveScroll: true, prevScrollTop, prevScrollHeight });
  }

  setRefreshDisabled(disabled: boolean): void {
    const button = this.container?.querySelector<HTMLButtonElement>('#th-refresh');
    if (button) button.disabled = disabled;
  }

  syncRefreshButtonLoadingUi(): void {
    const button = this.container?.querySelector<HTMLButtonElement>('#th-refresh');
    if (!button) return;
    button.classList.toggle('th-refresh-busy', this.loading);
    if (this.loading) button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  }

  filteredItems(): TransferHistoryItem[] {
    return this.filter === 'all' ? this.items : this.items.filter((item) => item.direction === this.filter);
  }

  renderBody(placement?: ScrollPlacement): void {
    const body = this.body();
    if (!body) return;
    this.syncRefreshButtonLoadingUi();
    let view: string | null = null;
    const shown = this.filteredItems();
    if (this.loading) view = SKELETON;
    else if (this.error === SIGN_IN_REQUIRED) view = emptyView('Not signed in', 'Open the menu bar popover and sign in to see your transfers.');
    else if (this.error !== null) view = emptyView('Could not load history', this.error);
    else if (shown.length === 0) view = emptyView('No transfers', 'Sent and received items will appear here.');
    if (view !== null) {
      body.innerHTML = view;
      this.unbindInfiniteScroll();
      return;
    }
    const end = !this.hasMore && !this.loadingMore ? '<div class="th-end-note" role="status">End of history</div>' : '';
    body.innerHTML = `<div class="th-list" role="list">${shown.map(rowMarkup).join('')}</div><div id="th-list-footer" class="th-list-footer"></div>${end}`;
    this.bindInfiniteScroll();
    this.setRefreshDisabled(false);
    if (!placement) return;
    requestAnimationFrame(() => {
      if ('resetScroll' in placement) body.scrollTop = 0;
      else if ('scrollKeepBottom' in placement) body.scrollTop = Math.max(0, body.scrollHeight - body.clientHeight);
      else body.scrollTop = placement.prevScrollTop + (body.scrollHeight - placement.prevScrollHeight);
    });
  }
}
