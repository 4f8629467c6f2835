import { describe, expect, it, vi } from 'vitest';
import { AfterLayout, afterLayout } from '../src/after-layout';
import { FrameQueue } from './settings/frames';

describe('AfterLayout', () => {
  it('runs the task in the second frame after the last request, once for a burst', () => {
    const frames = new FrameQueue().install();
    const task = vi.fn();
    const later = new AfterLayout(task);
    later.schedule();
    frames.runFrame();
    later.schedule();
    frames.runFrame();
    expect(task).not.toHaveBeenCalled();
    expect(later.pending).toBe(true);
    frames.runFrame();
    expect(task).toHaveBeenCalledTimes(1);
    expect(later.pending).toBe(false);
    expect(frames.size).toBe(0);
  });

  it('a cancelled request does not run, in either frame', () => {
    const frames = new FrameQueue().install();
    const task = vi.fn();
    const later = new AfterLayout(task);
    later.schedule();
    later.cancel();
    expect(frames.size).toBe(0);
    later.schedule();
    frames.runFrame();
    later.cancel();
    frames.runFrame();
    expect(task).not.toHaveBeenCalled();
    expect(later.pending).toBe(false);
  });

  it('afterLayout resolves after two frames', async () => {
    const frames = new FrameQueue().install();
    let done = false;
    const waiting = afterLayout().then(() => {
      done = true;
    });
    frames.runFrame();
    await Promise.resolve();
    expect(done).toBe(false);
    frames.runFrame();
    await waiting;
    expect(done).toBe(true);
  });
});
