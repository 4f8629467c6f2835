import { invoke, invokeVoid } from './core';

export interface StoreOptions {
  /** Values a freshly created store starts with. */
  defaults?: Record<string, unknown>;
}

/**
 * A key-value JSON store file, shared by every window of the process. File
 * names are bare names (no folder); the shell keeps them in the app data folder.
 * Every call rejects with the shell's error text on failure.
 */
export class Store {
  private constructor(readonly rid: number) {}

  static async load(path: string, options?: StoreOptions): Promise<Store> {
    return new Store(await invoke<number>('plugin:store|load', { path, options }));
  }

  /** The value under the key, or undefined when the key does not exist. */
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  /**
   * As `get`, with the file read first: what another copy of the program
   * saved since counts too (a key set here and not saved yet keeps its value).
   */
  async getLatest<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key, latest: true });
    return exists ? value : undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invokeVoid('plugin:store|set', { rid: this.rid, key, value });
  }

  /**
   * Stores the value only when the key has none, atomically, and resolves
   * with the value now stored under the key (the existing one if it had one).
   */
  setIfAbsent<T>(key: string, value: T): Promise<T> {
    return invoke<T>('plugin:store|set', { rid: this.rid, key, value, ifAbsent: true });
  }

  /**
   * Compare-and-set, decided against the file for every window and every
   * copy of the program: stores the value, and saves, only when the key
   * holds a value equal to `expected` (not null). Resolves with whether
   * this call stored, and the value the key holds afterwards (undefined
   * when it has none).
   */
  async setIfEquals(key: string, expected: unknown, value: unknown): Promise<{ stored: boolean; value: unknown }> {
    const [stored, now, exists] = await invoke<[boolean, unknown, boolean]>('plugin:store|set', {
      rid: this.rid,
      key,
      value,
      ifEquals: expected,
    });
    return { stored, value: exists ? now : undefined };
  }

  /** Resolves with whether the key existed. */
  delete(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|delete', { rid: this.rid, key });
  }

  has(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|has', { rid: this.rid, key });
  }

  keys(): Promise<string[]> {
    return invoke<string[]>('plugin:store|keys', { rid: this.rid });
  }

  values(): Promise<unknown[]> {
    return invoke<unknown[]>('plugin:store|values', { rid: this.rid });
  }

  entries(): Promise<[string, unknown][]> {
    return invoke<[string, unknown][]>('plugin:store|entries', { rid: this.rid });
  }

  length(): Promise<number> {
    return invoke<number>('plugin:store|length', { rid: this.rid });
  }

  clear(): Promise<void> {
    return invokeVoid('plugin:store|clear', { rid: this.rid });
  }

  /** Back to the defaults the store was loaded with. */
  reset(): Promise<void> {
    return invokeVoid('plugin:store|reset', { rid: this.rid });
  }

  /** Re-reads the file. */
  reload(): Promise<void> {
    return invokeVoid('plugin:store|reload', { rid: this.rid });
  }

  /** Writes the store to its file (atomically). */
  save(): Promise<void> {
    return invokeVoid('plugin:store|save', { rid: this.rid });
  }
}
