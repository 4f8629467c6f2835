import { describe, expect, it } from 'vitest';
import { readTogether } from '../../src/session/reads-together';

/** A read that settles after `ms` with `value`, or fails with it when `fails`. */
function read<T>(ms: number, value: T, fails = false): Promise<T> {
  return new Promise((resolve, reject) => setTimeout(() => (fails ? reject(value) : resolve(value)), ms));
}

describe('readTogether', () => {
  it('answers the values in the order given, whichever settles first', async () => {
    await expect(readTogether([read(30, 'a'), read(0, 1), read(10, null)])).resolves.toEqual(['a', 1, null]);
  });

  it.each([
    ['the earlier of two failures given, though it fails later', () => [read(40, 'first', true), read(0, 'second', true)], 'first'],
    ['a failure after values that are still on their way', () => [read(30, 'v'), read(0, 'failed', true), read(60, 'w')], 'failed'],
    ['the only failure, given last', () => [read(0, 'v'), read(10, 'last', true)], 'last'],
  ])('rejects with %s', async (_name, reads, reason) => {
    await expect(readTogether(reads())).rejects.toBe(reason);
  });

  it('waits for every read before it fails, so none is left running', async () => {
    let slowDone = false;
    const slow = read(50, 'slow').then((v) => {
      slowDone = true;
      return v;
    });
    await expect(readTogether([read(0, 'failed', true), slow])).rejects.toBe('failed');
    expect(slowDone).toBe(true);
  });
});
