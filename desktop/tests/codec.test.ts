import { describe, expect, it } from 'vitest';
import { base64ToBytes, base64UrlToBytes, bytesToBase64, utf8ToText } from '../src/codec';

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

describe('base64url and UTF-8', () => {
  it.each([
    ['"-" and "_", no padding', '-_8', [0xfb, 0xff]],
    ['one byte, padding left out', 'AQ', [1]],
    ['padded', 'AQI=', [1, 2]],
    ['empty', '', []],
  ])('decodes base64url: %s', (_name, text, expected) => {
    expect(Array.from(base64UrlToBytes(text))).toEqual(expected);
  });

  it.each([
    ['a length of 4k + 1', 'AQIDB'],
    ['other characters', 'AQ*D'],
  ])('refuses base64url with %s', (_name, text) => {
    expect(() => base64UrlToBytes(text)).toThrow('invalid_base64');
  });

  it.each([
    ['ASCII', [0x61, 0x62], 'ab'],
    ['"\u00e9" (two bytes)', [0xc3, 0xa9], '\u00e9'],
    ['a character of four bytes', [0xf0, 0x9f, 0x98, 0x80], '\u{1F600}'],
    ['a byte that is no UTF-8', [0x61, 0xff, 0x62], 'a\ufffdb'],
  ])('reads UTF-8: %s', (_name, bytes, text) => {
    expect(utf8ToText(Uint8Array.from(bytes))).toBe(text);
  });
});
