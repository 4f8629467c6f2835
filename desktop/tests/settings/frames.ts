// Test helpers for windows that size themselves: animation frames run when
// the test says, layout values the test sets, and a window whose sizes and
// monitors the fake bridge reports.

import { vi } from 'vitest';
import type { Monitor } from '../../src/shell/window';
import type { FakeBridge } from '../fake-bridge';

/** requestAnimationFrame and cancelAnimationFrame, driven by `runFrame`. */
export class FrameQueue {
  private nextId = 1;
  private readonly pending = new Map<number, FrameRequestCallback>();

  install(): this {
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
      const id = this.nextId++;
      this.pending.set(id, callback);
      return id;
    });
    vi.stubGlobal('cancelAnimationFrame', (id: number) => {
      this.pending.delete(id);
    });
    return this;
  }

  get size(): number {
    return this.pending.size;
  }

  /** Runs the callbacks requested before this frame (those they request wait for the next one). */
  runFrame(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const callback of due) callback(0);
  }
}

/** Sets layout values that happy-dom does not compute. */
export function setLayout(element: Element, values: { scrollHeight?: number; offsetHeight?: number; top?: number; bottom?: number; height?: number }): void {
  for (const key of ['scrollHeight', 'offsetHeight'] as const) {
    if (values[key] !== undefined) Object.defineProperty(element, key, { value: values[key], configurable: true });
  }
  if (values.top !== undefined || values.bottom !== undefined || values.height !== undefined) {
    const top = values.top ?? 0;
    const height = values.height ?? (values.bottom ?? top) - top;
    const rect = { top, bottom: values.bottom ?? top + height, height, left: 0, right: 0, width: 0, x: 0, y: top };
    Object.defineProperty(element, 'getBoundingClientRect', { value: () => ({ ...rect, toJSON: () => rect }), configurable: true });
  }
}

export interface FakeMonitor {
  scaleFactor: number;
  workAreaHeight: number;
}

/** The monitor record the shell reports for `m` (only its work area's height and scale factor matter). */
export function monitor(m: FakeMonitor): Monitor;
export function monitor(m: FakeMonitor | null): Monitor | null;
export function monitor(m: FakeMonitor | null): Monitor | null {
  if (!m) return null;
  const size = { width: 1920, height: m.workAreaHeight };
  return { name: 'screen', position: { x: 0, y: 0 }, size, workArea: { position: { x: 0, y: 0 }, size }, scaleFactor: m.scaleFactor };
}

/**
 * A window in physical pixels. With `resizes`, a frame command resizes it
 * as the shell would (outer = logical × scale, rounded; the frame stays).
 */
export class FakeGeometry {
  outer = { width: 520, height: 480 };
  inner = { width: 520, height: 452 };
  scale = 1;
  current: FakeMonitor | null = { scaleFactor: 1, workAreaHeight: 1040 };
  primary: FakeMonitor | null = { scaleFactor: 1, workAreaHeight: 1040 };
  resizes = true;

  install(bridge: FakeBridge, frameCommand: string): FakeBridge {
    return bridge
      .handle('plugin:window|outer_size', () => this.outer)
      .handle('plugin:window|inner_size', () => this.inner)
      .handle('plugin:window|scale_factor', () => this.scale)
      .handle('plugin:window|current_monitor', () => monitor(this.current))
      .handle('plugin:window|primary_monitor', () => monitor(this.primary))
      .handle(frameCommand, (args) => {
        if (this.resizes) {
          const frame = this.outer.height - this.inner.height;
          this.outer = { width: Math.round((args.width as number) * this.scale), height: Math.round((args.height as number) * this.scale) };
          this.inner = { width: this.outer.width, height: this.outer.height - frame };
        }
        return null;
      });
  }
}
