// Deadlines for every step: a promise that takes too long fails with the
// name of the step, and polling runs until a condition holds or its time is up.
import { setTimeout as delay } from 'node:timers/promises';

export class StepTimeout extends Error {}

/** `promise`, or a StepTimeout after `ms` naming `what`. */
export async function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new StepTimeout(`${what}: no answer within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([Promise.resolve(promise), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Calls `probe` every `interval` ms until it gives a value that is not
 * undefined, null or false, and returns that value; fails after `timeout`
 * ms with `what` and the last value or error seen.
 */
export async function waitFor(what, probe, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await within(Math.max(1000, deadline - Date.now()), what, probe());
      if (value !== undefined && value !== null && value !== false) return value;
      last = value;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new StepTimeout(`${what}: not reached within ${timeout} ms (last: ${detail})`);
    }
    await delay(interval);
  }
}
