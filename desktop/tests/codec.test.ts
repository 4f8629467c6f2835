import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../src/codec';

describe('base64', () => {
  it.each([
    ['padded', 'AQID', [1, 2, 3]],
    ['padding left out', 'AQIDBA', [1, 2, 3, 4]],
    ['full padding', 'AQIDBA==', [1, 2, 3, 4]],
    ['white space around and inside', ' \n AQ ID\tBA==\u00a0', [1, 2, 3, 4]],
    ['leftover bits that are not zero', 'AQIDBB==', [1, 2, 3, 4]],
    ['empty', '', []],
  ])('decodes %s', (_name, text, expected) => {
    expect(Array.from(base64ToBytes(text))).toEqual(expected);
  });

  it.each([
    ['partial padding', 'AQIDBA='],
    ['the URL-safe alphabet', 'AQ-_'],
    ['a length of 4k + 1', 'AQIDB'],
    ['other characters', 'AQ*D'],
  ])('refuses %s', (_name, text) => {
    expect(() => base64ToBytes(text)).toThrow('invalid_base64');
  });

  it('encodes with padding and round-trips large inputs', () => {
    expect(bytesToBase64(Uint8Array.of(1, 2, 3, 4))).toBe('AQIDBA==');
    const large = Uint8Array.from({ length: 200_003 }, (_, i) => (i * 31) & 0xff);
    const back = base64ToBytes(bytesToBase64(large));
    expect(back).toBeInstanceOf(Uint8Array);
    // Compared as one buffer: a deep equality of 200,000 elements takes seconds on a busy machine.
    expect(Buffer.from(back).equals(Buffer.from(large))).toBe(true);
  });
});
