// The content the send window takes in: a picked file's name.

import { describe, expect, it } from 'vitest';
import { baseName } from '../../src/send/content';

describe('baseName', () => {
  it.each([
    ['/home/u/a.txt', 'a.txt'],
    ['C:\\Users\\u\\b.pdf', 'b.pdf'],
    ['mixed/dir\\c', 'c'],
    ['/home/u/', 'file'],
    ['', 'file'],
  ])('baseName(%j) is %j', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});
