// The send window's markup: the sizes of picked files as it shows them.

import { describe, expect, it } from 'vitest';
import { formatByteSize } from '../../src/send/views';

describe('formatByteSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [52_428_800, '50.0 MB'],
  ])('formatByteSize(%d) is %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });
});
