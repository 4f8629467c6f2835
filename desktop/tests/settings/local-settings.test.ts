import { describe, expect, it } from 'vitest';
import { isAbsolutePath } from '../../src/settings/local-settings';

describe('isAbsolutePath', () => {
  it.each([
    ['/data', true],
    ['/', true],
    ['D:\\Received', true],
    ['d:/Received', true],
    ['~/Downloads', false],
    ['Downloads', false],
    ['\\\\server\\share', false],
    ['D:', false],
    ['1:/x', false],
    ['', false],
  ])('%j -> %s', (path, expected) => {
    expect(isAbsolutePath(path)).toBe(expected);
  });
});
