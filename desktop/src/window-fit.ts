// The height of a window that fits its content, within the monitor.

import type { Monitor } from './shell/window';

export interface FittedHeight {
  /** Logical pixels. */
  height: number;
  /** The content is taller than the monitor allows. */
  overflow: boolean;
}

/**
 * The height for `wanted` logical pixels: capped at the monitor's work area
 * (in its logical pixels, rounded down) less `margin` when the monitor is
 * known, then raised to `min` (the cap comes first, so a cap below the
 * minimum still gives the minimum).
 */
export function fitToWorkArea(wanted: number, monitor: Monitor | null, margin: number, min: number): FittedHeight {
  let height = wanted;
  let overflow = false;
  if (monitor) {
    const cap = Math.floor(monitor.workArea.size.height / monitor.scaleFactor - margin);
    if (height > cap) {
      overflow = true;
      height = cap;
    }
  }
  return { height: Math.max(min, height), overflow };
}
