import nacl from 'tweetnacl';
import { describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../../src/codec';
import { installFakeBridge } from '../fake-bridge';
import { FakeStoreFile } from './fixtures';

type KeyPair = typeof import('../../src/session/key-pair');

async function loadWindowModules(): Promise<KeyPair> {
  vi.resetModules();
  return import('../../src/session/key-pair');
}

async function openWindow(initial: Record<string, unknown> = {}) {
  const keys = await loadWindowModules();
  const file = new FakeStoreFile(initial);
  file.install(installFakeBridge('main'));
  return { keys, file };
}

const bytes = (n: number, fill = 7) => new Uint8Array(n).fill(fill);

describe('loadOrCreateTransferKeyPair', () => {
  it('makes a pair on first use, stores its secret key once, and returns the same pair later', async () => {
    const { keys, file } = await openWindow();
    const pair = await keys.loadOrCreateTransferKeyPair();
    const stored = file.saved.desktop_transfer_nacl_secret_b64 as string;
    expect(stored).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(pair.secretKey).toEqual(base64ToBytes(stored));
    expect(pair.publicKey).toEqual(nacl.box.keyPair.fromSecretKey(pair.secretKey).publicKey);
    expect(pair.publicKeyB64).toBe(bytesToBase64(pair.publicKey));
    expect(pair.publicKeyB64).toHaveLength(44);
    expect(Object.keys(pair).sort()).toEqual(['publicKey', 'publicKeyB64', 'secretKey']);

    const saves = file.saves;
    await expect(keys.loadOrCreateTransferKeyPair()).resolves.toEqual(pair);
    expect(file.saves).toBe(saves);
  });

  it('accepts a stored key with white space around it, unchanged', async () => {
    const secret = bytes(32);
    const { keys, file } = await openWindow();
    const stored = `  ${bytesToBase64(secret)}\n`;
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
    expect(file.saved.desktop_transfer_nacl_secret_b64).toBe(bytesToBase64(pair.secretKey));
  });

  it('windows that find no key at the same time share the one pair stored first', async () => {
    const { keys, file } = await openWindow();
    const other = await loadWindowModules();
    const pairs = await Promise.all([keys.loadOrCreateTransferKeyPair(), other.loadOrCreateTransferKeyPair()]);
    expect(pairs[1].publicKeyB64).toBe(pairs[0].publicKeyB64);
    expect(file.saved.desktop_transfer_nacl_secret_b64).toBe(bytesToBase64(pairs[0].secretKey));
  });

  it('passes store failures on', async () => {
    const { keys, file } = await openWindow();
    file.failures.save = 'disk full';
    await expect(keys.loadOrCreateTransferKeyPair()).rejects.toBe('disk full');
  });
});
