// The popover's frame sync: the height cap and minimum, the overflow
// class, the measurement in both layouts, and the two-frame wait that turns
// a burst of requests into one command.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { OVERFLOW_CLASS, PopoverFrameSync, popoverFrame } from '../../src/popover/frame-sync';
import type { Monitor } from '../../src/shell/window';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';

const monitor = (workAreaHeight: number, scaleFactor: number): Monitor => ({
  name: 'DP-1',
  position: { x: 0, y: 0 },
  size: { width: 1920, height: workAreaHeight + 40 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: workAreaHeight } },
  scaleFactor,
});

describe('popoverFrame', () => {
  it.each([
    ['content below the cap', 613, monitor(1040, 1), 613, false],
    ['content above the cap', 1200, monitor(1040, 1), 1016, true],
    ['short content', 150, monitor(1040, 1), 280, false],
    ['a fractional cap at scale 1.25', 900, monitor(1032, 1.25), 801, true],
    ['a cap below the minimum', 400, monitor(600, 2), 280, true],
    ['no monitor', 5000, null, 5000, false],
  ])('%s', (_name, measured, mon, height, overflow) => {
    expect(popoverFrame(measured, mon)).toEqual({ height, overflow });
  });
});

describe('PopoverFrameSync', () => {
  let bridge: FakeBridge;
  let frames: Map<number, FrameRequestCallback>;
  let observed: ResizeObserverCallback | null;
  let container: HTMLElement;
  const monitors: { current: Monitor | null; primary: Monitor | null } = { current: null, primary: null };

  /** Runs the animation frames requested so far (the ones they request wait for the next call). */
  function nextFrame() {
    const due = [...frames.values()];
    frames.clear();
    for (const callback of due) callback(0);
  }

  /** Content of the given natural height: the wrapper's own height, or, with the overflow layout, its card's hidden part. */
  function content(wrapperHeight: number, cardHidden = 0) {
    container.innerHTML = '<div class="popover-shell"><div class="menu-popup"></div></div>';
    const shell = container.firstElementChild as HTMLElement;
    const card = shell.firstElementChild as HTMLElement;
    Object.defineProperty(shell, 'scrollHeight', { value: wrapperHeight - 0.4 });
    shell.getBoundingClientRect = () => ({ height: wrapperHeight }) as DOMRect;
    Object.defineProperty(card, 'clientHeight', { value: 500 });
    Object.defineProperty(card, 'scrollHeight', { value: 500 + cardHidden });
  }

  beforeEach(() => {
    frames = new Map();
    let next = 1;
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
      frames.set(next, callback);
      return next++;
    });
    vi.stubGlobal('cancelAnimationFrame', (handle: number) => frames.delete(handle));
    observed = null;
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: ResizeObserverCallback) {
          observed = callback;
        }
        observe() {}
        disconnect() {}
        unobserve() {}
      },
    );
    monitors.current = monitor(1040, 1);
    monitors.primary = monitor(2000, 1);
    bridge = installFakeBridge('main')
      .handle('plugin:window|current_monitor', () => monitors.current)
      .handle('plugin:window|primary_monitor', () => monitors.primary)
      .handle('sync_main_popover_frame', () => null);
    document.body.className = 'main-popover-window';
    container = document.createElement('div');
  });

  const sent = () => bridge.callsOf('sync_main_popover_frame');

  it('a burst of size changes gives one command, two frames after the last of them', async () => {
    const sync = new PopoverFrameSync(container);
    sync.observe();
    content(612.3);
    observed!([], {} as ResizeObserver);
    nextFrame();
    observed!([], {} as ResizeObserver);
    sync.scheduleSyncPopoverFrame();
    nextFrame();
    await settle();
    expect(sent()).toEqual([]);
    nextFrame();
    await settle();
    expect(sent()).toEqual([{ width: 360, height: 613 }]);
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(false);
  });

  it('content taller than the cap turns the overflow layout on, and off again when it fits', async () => {
    const sync = new PopoverFrameSync(container);
    content(1200);
    await sync.syncPopoverFrame();
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(true);
    // In the overflow layout the wrapper is as tall as the window; the card hides the rest.
    content(1016, 200);
    await sync.syncPopoverFrame();
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(true);
    content(700);
    await sync.syncPopoverFrame();
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(false);
    expect(sent().map((c) => c.height)).toEqual([1016, 1016, 700]);
  });

  it('uses the primary monitor when the current one is unknown, and no cap without either', async () => {
    const sync = new PopoverFrameSync(container);
    monitors.current = null;
    content(1500);
    await sync.syncPopoverFrame();
    monitors.primary = null;
    document.body.classList.add(OVERFLOW_CLASS);
    await sync.syncPopoverFrame();
    expect(sent().map((c) => c.height)).toEqual([1500, 1500]);
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(false);
  });

  it('without a rendered panel sends nothing and leaves the class alone', async () => {
    const sync = new PopoverFrameSync(container);
    document.body.classList.add(OVERFLOW_CLASS);
    await sync.syncPopoverFrame();
    expect(sent()).toEqual([]);
    expect(bridge.callsOf('plugin:window|current_monitor')).toEqual([]);
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(true);
  });

  it('a failed monitor query sends nothing and keeps the class; a failed command rejects after setting it', async () => {
    const sync = new PopoverFrameSync(container);
    content(1200);
    bridge.handle('plugin:window|current_monitor', () => {
      throw 'monitor query failed';
    });
    await expect(sync.syncPopoverFrame()).rejects.toBe('monitor query failed');
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(false);
    expect(sent()).toEqual([]);

    bridge.handle('plugin:window|current_monitor', () => monitors.current);
    bridge.handle('sync_main_popover_frame', () => {
      throw 'main webview window not found';
    });
    await expect(sync.syncPopoverFrame()).rejects.toBe('main webview window not found');
    expect(document.body.classList.contains(OVERFLOW_CLASS)).toBe(true);
  });

  it('a scheduled sync that fails is logged, not left unhandled', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.handle('sync_main_popover_frame', () => {
      throw 'poisoned lock: another task failed inside';
    });
    const sync = new PopoverFrameSync(container);
    content(400);
    sync.scheduleSyncPopoverFrame();
    nextFrame();
    nextFrame();
    await settle();
    expect(error).toHaveBeenCalledWith('[MainPopoverWindow] frame sync failed:', 'poisoned lock: another task failed inside');
    error.mockRestore();
  });
});
