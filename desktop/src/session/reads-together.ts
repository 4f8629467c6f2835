// Reads that do not depend on one another, made at once: the answers of
// the store and the shell arrive together instead of one round trip after
// another. The outcome is the one the reads made one after another would
// have: the values in order, or the first failure in the order given.

type Answers<T extends readonly unknown[]> = { [K in keyof T]: Awaited<T[K]> };

/** Waits for every read; rejects with the failure of the earliest read given that failed. */
export async function readTogether<T extends readonly unknown[]>(reads: readonly [...T]): Promise<Answers<T>> {
  const settled = await Promise.allSettled(reads);
  const values: unknown[] = [];
  for (const outcome of settled) {
    if (outcome.status === 'rejected') throw outcome.reason;
    values.push(outcome.value);
  }
  return values as Answers<T>;
}
