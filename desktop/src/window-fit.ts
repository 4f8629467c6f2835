// A window whose height follows its content: the one rule every such window
// fits by (a cap at the monitor's work area, then a minimum), the window's
// frame and monitor as the shell reports them, and the overflow class and
// frame command that carry a fitted height out. Each window measures its
// own content and sends its own command.

import { invokeVoid } from './shell/core';
import { getCurrentWindow, type Monitor, type PhysicalSize } from './shell/window';
import { tableFrame } from './window-table';

/** How a window's height follows its content, in logical pixels. */
export interface FitRule {
  /** The smallest height sent. */
  minHeight: number;
  /** Kept free of the monitor's work-area height; null: no cap. */
  workAreaMargin: number | null;
}

export interface FittedHeight {
  /** Logical pixels. */
  height: number;
  /** The content is taller than the monitor allows. */
  overflow: boolean;
}

/**
 * The rule of a window of the window table: never lower than the minimum
 * height its row gives it, capped at the work area less `workAreaMargin`.
 */
export function tableFitRule(label: string, workAreaMargin: number | null): FitRule {
  const { minHeight } = tableFrame(label);
  if (minHeight === undefined) throw new Error(`the window ${label} has no minimum height in the window table`);
  return { minHeight, workAreaMargin };
}

/**
 * The height for `wanted` logical pixels: capped at the monitor's work area
 * (in its logical pixels, rounded down) less the rule's margin when the
 * rule has one and the monitor is known, then raised to the minimum (the
 * cap comes first, so a cap below the minimum still gives the minimum).
 */
export function fitHeight(wanted: number, rule: FitRule, monitor: Monitor | null = null): FittedHeight {
  let height = wanted;
  let overflow = false;
  if (monitor && rule.workAreaMargin !== null) {
    const cap = Math.floor(monitor.workArea.size.height / monitor.scaleFactor - rule.workAreaMargin);
    if (height > cap) {
      overflow = true;
      height = cap;
    }
  }
  return { height: Math.max(rule.minHeight, height), overflow };
}

/** A window's outer and inner size (physical pixels) and scale factor, read together. */
export interface WindowSizes {
  outer: PhysicalSize;
  inner: PhysicalSize;
  scale: number;
}

/** The current window's sizes, the three asked for at once. */
export async function readWindowSizes(): Promise<WindowSizes> {
  const win = getCurrentWindow();
  const [outer, inner, scale] = await Promise.all([win.outerSize(), win.innerSize(), win.scaleFactor()]);
  return { outer, inner, scale };
}

/** A window's sizes in its logical pixels. */
export interface WindowFrame {
  /** The outer width. */
  width: number;
  outerHeight: number;
  innerHeight: number;
  /** Title bar and borders: the outer height less the inner one. */
  frameHeight: number;
}

export function windowFrameOf({ outer, inner, scale }: WindowSizes): WindowFrame {
  return {
    width: outer.width / scale,
    outerHeight: outer.height / scale,
    innerHeight: inner.height / scale,
    frameHeight: (outer.height - inner.height) / scale,
  };
}

/** The monitor that holds the current window, else the primary one; null when neither is known. */
export async function currentOrPrimaryMonitor(): Promise<Monitor | null> {
  const win = getCurrentWindow();
  return (await win.currentMonitor()) ?? (await win.primaryMonitor());
}

/**
 * Sets the body's overflow class when the content was capped (clears it
 * otherwise), then asks the native frame command for the size.
 */
export async function sendFittedFrame(command: string, overflowClass: string, width: number, fitted: FittedHeight): Promise<void> {
  document.body.classList.toggle(overflowClass, fitted.overflow);
  await invokeVoid(command, { width, height: fitted.height });
}
