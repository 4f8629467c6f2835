import nacl from 'tweetnacl';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../fake-bridge';
import { FakeStoreFile } from './fixtures';

type KeyPair = typeof import('../../src/transfer/key-pair');

async function loadWindowModules(): Promise<KeyPair> {
  vi.resetModules();
  return import('../../src/transfer/key-pair');
}

async function openWindow(initial: Record<string, unknown> = {}) {
  const keys = await loadWindowModules();
  const file = new FakeStoreFile(initial);
  file.install(installFakeBridge('main'));
  return { keys, file };
}

afterEach(removeFakeBridge);

const bytes = (n: number, fill = 7) => new Uint8Array(n).fill(fill);

describe('base64', () => {
  it.each([
    ['padded', 'AQID', [1, 2, 3]],
    ['padding left out', 'AQIDBA', [1, 2, 3, 4]],
    ['full padding', 'AQIDBA==', [1, 2, 3, 4]],
    ['white space around and inside', ' \n AQ ID\tBA==\u00a0', [1, 2, 3, 4]],
    ['leftover bits that are not zero', 'AQIDBB==', [1, 2, 3, 4]],
    ['empty', '', []],
  ])('decodes %s', async (_name, text, expected) => {
    const { keys } = await openWindow();
    expect(Array.from(keys.base64ToBytes(text))).toEqual(expected);
  });

  it.each([
    ['partial padding', 'AQIDBA='],
    ['the URL-safe alphabet', 'AQ-_'],
    ['a length of 4k + 1', 'AQIDB'],
    ['other characters', 'AQ*D'],
  ])('refuses %s', async (_name, text) => {
    const { keys } = await openWindow();
    expect(() => keys.base64ToBytes(text)).toThrow('invalid_base64');
  });

  it('encodes with padding and round-trips large inputs', async () => {
    const { keys } = await openWindow();
    expect(keys.bytesToBase64(Uint8Array.of(1, 2, 3, 4))).toBe('AQIDBA==');
    const large = Uint8Array.from({ length: 200_003 }, (_, i) => (i * 31) & 0xff);
    const back = keys.base64ToBytes(keys.bytesToBase64(large));
    expect(back).toBeInstanceOf(Uint8Array);
    // Compared as one buffer: a deep equality of 200,000 elements takes seconds on a busy machine.
    expect(Buffer.from(back).equals(Buffer.from(large))).toBe(true);
  });
});

describe('loadOrCreateTransferKeyPair', () => {
  it('makes a pair on first use, stores its secret key once, and returns the same pair later', async () => {
    const { keys, file } = await openWindow();
    const pair = await keys.loadOrCreateTransferKeyPair();
    const stored = file.saved.desktop_transfer_nacl_secret_b64 as string;
    expect(stored).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(pair.secretKey).toEqual(keys.base64ToBytes(stored));
    expect(pair.publicKey).toEqual(nacl.box.keyPair.fromSecretKey(pair.secretKey).publicKey);
    expect(pair.publicKeyB64).toBe(keys.bytesToBase64(pair.publicKey));
    expect(pair.publicKeyB64).toHaveLength(44);
    expect(Object.keys(pair).sort()).toEqual(['publicKey', 'publicKeyB64', 'secretKey']);

    const saves = file.saves;
    await expect(keys.loadOrCreateTransferKeyPair()).resolves.toEqual(pair);
    expect(file.saves).toBe(saves);
  });

  it('accepts a stored key with white space around it, unchanged', async () => {
    const secret = bytes(32);
    const { keys, file } = await openWindow();
    const stored = `  ${keys.bytesToBase64(secret)}\n`;
    file.values.set('desktop_transfer_nacl_secret_b64', stored);
    const pair = await keys.loadOrCreateTransferKeyPair();
    expect(pair.secretKey).toEqual(secret);
    expect(file.values.get('desktop_transfer_nacl_secret_b64')).toBe(stored);
    expect(file.saves).toBe(0);
  });

  it.each([
    ['spaces only', '   '],
    ['64 hexadecimal digits (48 bytes)', 'ab'.repeat(32)],
    ['31 bytes', btoa('x'.repeat(31))],
    ['not base64', 'not base64!'],
    ['empty', ''],
    ['not a string', 42],
  ])('replaces a stored key of %s with a new pair, stored and saved', async (_name, stored) => {
    const { keys, file } = await openWindow({ desktop_transfer_nacl_secret_b64: stored });
    const pair = await keys.loadOrCreateTransferKeyPair();
    expect(file.saved.desktop_transfer_nacl_secret_b64).toBe(keys.bytesToBase64(pair.secretKey));
  });

  it('windows that find no key at the same time share the one pair stored first', async () => {
    const { keys, file } = await openWindow();
    const other = await loadWindowModules();
    const pairs = await Promise.all([keys.loadOrCreateTransferKeyPair(), other.loadOrCreateTransferKeyPair()]);
    expect(pairs[1].publicKeyB64).toBe(pairs[0].publicKeyB64);
    expect(file.saved.desktop_transfer_nacl_secret_b64).toBe(keys.bytesToBase64(pairs[0].secretKey));
  });

  it('passes store failures on', async () => {
    const { keys, file } = await openWindow();
    file.failures.save = 'disk full';
    await expect(keys.loadOrCreateTransferKeyPair()).rejects.toBe('disk full');
  });
});
