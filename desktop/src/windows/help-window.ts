// The help window (label `help`): a static page with the frequently asked
// questions and two buttons that open the web service's help centre and
// contact page in the browser. It needs no session and reads nothing
// stored. Created hidden at start and hidden on close, it mounts once per
// run and then fits its height to its content (never taller than the
// monitor's work area allows; the content then scrolls inside) through the
// native `sync_help_window_frame`.

import { AfterLayout } from '../after-layout';
import { escapeHtml } from '../html';
import { lineIcon } from '../line-icon';
import { reportError } from '../report-error';
import { getWebOrigin } from '../session/web-service';
import { errorText } from '../shell/core';
import { openUrl } from '../shell/opener';
import type { Monitor, PhysicalSize } from '../shell/window';
import { currentOrPrimaryMonitor, fitHeight, readWindowSizes, sendFittedFrame, tableFitRule, windowFrameOf } from '../window-fit';
import { addShellClass, type WindowClass } from './window-class';

/** Logical pixels kept free of the work area's height. */
export const HELP_WORK_AREA_MARGIN = 32;
/** No shorter than the window may be (its row of the window table), no taller than the work area less the margin. */
const HELP_FIT = tableFitRule('help', HELP_WORK_AREA_MARGIN);
/** The smallest logical height a frame sync sends. */

export type HelpIcon = 'qr' | 'lock';

export interface HelpFaqItem {
  q: string;
  a: string;
  icon: HelpIcon;
}

export const HELP_FAQ_ITEMS: readonly HelpFaqItem[] = [
  {
    q: 'How do I connect a device?',
    a: 'Open Zorvu on your computer, scan the QR code with your phone, and your devices will be linked instantly.',
    icon: 'qr',
  },
  {
    q: 'Is my data encrypted?',
    a: 'Yes. All transfers are end-to-end encrypted. Only you and your linked devices can read the content.',
    icon: 'lock',
  },
];

const BRAND = '#00d4ff';
const MUTED = '#5a6578';

const FAQ_ICONS: Record<HelpIcon, string> = {
  qr: lineIcon(
    18,
    BRAND,
    '<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/>' +
      '<rect x="10.5" y="10.5" width="3" height="3"/><path d="M14 14h3M20 14v3M14 18v3M17 20h4"/>',
    { strokeWidth: 1.5 },
  ),
  lock: lineIcon(18, BRAND, '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>', { strokeWidth: 1.5 }),
};

const GLOBE_ICON = lineIcon(20, BRAND, '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18"/>', { strokeWidth: 1.5 });
const ARROW_ICON = lineIcon(16, MUTED, '<path d="M5 12h14"/><path d="M13 6l6 6-6 6"/>');
const BUBBLE_ICON = lineIcon(24, BRAND, '<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.4A8 8 0 1 1 21 12z"/><path d="M8.5 12h.01M12 12h.01M15.5 12h.01"/>', { strokeWidth: 1.5 });
const CHEVRON_ICON = lineIcon(18, MUTED, '<path d="M9 6l6 6-6 6"/>');

/** What one frame sync sends, and whether the content had to be capped. */
export interface HelpFrameRequest {
  width: number;
  height: number;
  overflow: boolean;
}

/**
 * The outer size a frame sync asks for: the current width, the content's
 * height (rounded up) plus the frame, capped at the monitor's work area
 * less the margin (in the monitor's logical pixels), then raised to the
 * minimum. Without a monitor there is no cap.
 */
export function helpFrameRequest(
  outer: PhysicalSize,
  inner: PhysicalSize,
  scale: number,
  contentHeight: number,
  monitor: Monitor | null,
): HelpFrameRequest {
  const frame = windowFrameOf({ outer, inner, scale });
  const { height, overflow } = fitHeight(Math.ceil(contentHeight) + frame.frameHeight, HELP_FIT, monitor);
  return { width: frame.width, height, overflow };
}

/** The address of a page of the web service; only an http(s) origin is opened. */
export function webServicePage(path: '/help' | '/contact'): string {
  const origin = getWebOrigin();
  const address = origin + path;
  let protocol = '';
  try {
    protocol = new URL(address).protocol;
  } catch {
    // not an address at all
  }
  if (protocol !== 'https:' && protocol !== 'http:') throw new Error(`VITE_ZORVU_WEB_ORIGIN is not a web address: ${origin}`);
  return address;
}

export class HelpWindow implements WindowClass {
  container: HTMLElement | null = null;
  readonly frameSync = new AfterLayout(() => {
    this.syncHelpWindowFrame().catch((err) => console.warn('[HelpWindow] frame sync failed:', errorText(err)));
  });

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    addShellClass(container, 'is-help-shell');
    container.innerHTML = this.render();
    this.attachListeners();
    this.scheduleSyncHelpWindowFrame();
  }

  escapeHtml(text: string): string {
    return escapeHtml(text);
  }

  render(): string {
    const items = HELP_FAQ_ITEMS.map(
      (item, index) => `
            <div class="help-faq-item${index > 0 ? ' help-faq-item-border' : ''}">
              <div class="help-faq-icon-box" aria-hidden="true">${FAQ_ICONS[item.icon]}</div>
              <div class="help-faq-text">
                <div class="help-faq-q">${this.escapeHtml(item.q)}</div>
                <div class="help-faq-a">${this.escapeHtml(item.a)}</div>
              </div>
            </div>`,
    ).join('');
    return `
      <div class="help-window">
        <div class="help-scroll">
          <div class="help-content">
            <div class="help-quick-actions">
              <button type="button" id="help-open-full" class="help-quick-action">
                <span class="help-quick-action-icon" aria-hidden="true">${GLOBE_ICON}</span>
                <span class="help-quick-action-label">View Full Help Center</span>
                <span class="help-quick-action-arrow" aria-hidden="true">${ARROW_ICON}</span>
              </button>
            </div>
            <h2 class="help-section-title">Frequently Asked Questions</h2>
            <div class="help-faq-list">${items}
            </div>
            <h2 class="help-section-title help-section-title-spaced">Need More Help?</h2>
            <button type="button" id="help-send-feedback" class="help-contact-card">
              <div class="help-contact-icon-box" aria-hidden="true">${BUBBLE_ICON}</div>
              <div class="help-contact-copy">
                <div class="help-contact-title">Send Feedback</div>
                <div class="help-contact-desc">Report an issue or suggest a feature</div>
              </div>
              <div class="help-contact-chevron" aria-hidden="true">${CHEVRON_ICON}</div>
            </button>
            <div class="help-scroll-pad" aria-hidden="true"></div>
          </div>
        </div>
      </div>`;
  }

  /** Each click opens its page again; the window stays as it is. */
  attachListeners(): void {
    const links: [string, '/help' | '/contact'][] = [
      ['help-open-full', '/help'],
      ['help-send-feedback', '/contact'],
    ];
    for (const [id, path] of links) {
      document.getElementById(id)?.addEventListener('click', () => {
        void this.openPage(path);
      });
    }
  }

  scheduleSyncHelpWindowFrame(): void {
    if (!this.container) return;
    this.frameSync.schedule();
  }

  /**
   * Measures the page and sends the window's new outer size. The overflow
   * class is set before the command is sent, so the page scrolls inside
   * when the content was capped.
   */
  async syncHelpWindowFrame(): Promise<void> {
    if (!this.container) return;
    const root = this.container.querySelector('.help-window');
    if (!(root instanceof HTMLElement)) return;
    const { outer, inner, scale } = await readWindowSizes();
    const content = Math.max(root.scrollHeight, root.getBoundingClientRect().height);
    const request = helpFrameRequest(outer, inner, scale, content, await currentOrPrimaryMonitor());
    await sendFittedFrame('sync_help_window_frame', 'is-help-overflow', request.width, request);
  }

  private async openPage(path: '/help' | '/contact'): Promise<void> {
    try {
      await openUrl(webServicePage(path));
    } catch (err) {
      await reportError(err).catch((dialogErr) => console.error('[HelpWindow] could not report:', errorText(dialogErr)));
    }
  }
}
