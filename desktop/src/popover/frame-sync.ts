// The popover's frame: its width is fixed and its height follows its
// content. After layout has settled (two animation frames after the last
// request) the rendered panel is measured, the height is capped to the
// current monitor's work area, the page switches to an inner-scroll layout
// (`main-popover-overflow`) when the content is taller than the cap, and
// the native `sync_main_popover_frame` resizes the window and places it
// under the tray icon again.

import { AfterLayout } from '../after-layout';
import { errorText } from '../shell/core';
import type { Monitor } from '../shell/window';
import { currentOrPrimaryMonitor, fitHeight, sendFittedFrame, type FitRule, type FittedHeight } from '../window-fit';
import { tableFrame } from '../window-table';

/** The popover's width: its row of the window table. */
export const POPOVER_WIDTH = tableFrame('main').width;
export const POPOVER_MIN_HEIGHT = 280;
export const POPOVER_WORK_AREA_MARGIN = 24;
export const OVERFLOW_CLASS = 'main-popover-overflow';
export const SYNC_FRAME_COMMAND = 'sync_main_popover_frame';

const POPOVER_FIT: FitRule = { minHeight: POPOVER_MIN_HEIGHT, workAreaMargin: POPOVER_WORK_AREA_MARGIN };

/**
 * The height to send for content `measured` logical pixels tall: capped at
 * the work area's logical height less the margin when the monitor is known,
 * then at least the minimum (the cap comes first, so a cap below the
 * minimum still sends the minimum).
 */
export function popoverFrame(measured: number, monitor: Monitor | null): FittedHeight {
  return fitHeight(measured, POPOVER_FIT, monitor);
}

/**
 * The natural height of the panel's wrapper, spacing included. While the
 * overflow layout is on, the wrapper is as tall as the window and the card
 * scrolls inside: what the card hides below its scroll edge is added, so
 * that the measurement is the content's full height in either layout.
 */
export function measurePopoverShell(shell: HTMLElement): number {
  const height = Math.max(shell.scrollHeight, shell.getBoundingClientRect().height);
  const card = shell.querySelector('.menu-popup');
  const hidden = card instanceof HTMLElement ? Math.max(0, card.scrollHeight - card.clientHeight) : 0;
  return Math.ceil(height + hidden);
}

/** The frame sync of one popover container. */
export class PopoverFrameSync {
  private resizeObserver: ResizeObserver | null = null;
  private readonly afterLayout = new AfterLayout(() => {
    this.syncPopoverFrame().catch((err) => console.error('[MainPopoverWindow] frame sync failed:', errorText(err)));
  });

  constructor(private readonly container: HTMLElement) {}

  /** From now on every change of the container's size requests a sync. */
  observe(): void {
    this.resizeObserver ??= new ResizeObserver(() => this.scheduleSyncPopoverFrame());
    this.resizeObserver.observe(this.container);
  }

  /** Requests a measurement two animation frames from now; a newer request replaces a pending one. */
  scheduleSyncPopoverFrame(): void {
    this.afterLayout.schedule();
  }

  /**
   * Measures the panel, sets or clears the overflow class and sends the
   * frame. Without a rendered panel nothing happens; a failed monitor query
   * or command rejects (the class keeps its state when a query fails).
   */
  async syncPopoverFrame(): Promise<void> {
    const shell = this.container.querySelector('.popover-shell');
    if (!(shell instanceof HTMLElement)) return;
    const measured = measurePopoverShell(shell);
    const frame = popoverFrame(measured, await currentOrPrimaryMonitor());
    await sendFittedFrame(SYNC_FRAME_COMMAND, OVERFLOW_CLASS, POPOVER_WIDTH, frame);
  }
}
