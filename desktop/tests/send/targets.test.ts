// The send window's target list: which devices it offers, and their order.

import { describe, expect, it } from 'vitest';
import { sortDevicesByName } from '../../src/send/targets';
import { device } from '../transfer/fixtures';

describe('sortDevicesByName', () => {
  it('orders names equal but for case and accents by id', () => {
    const sorted = sortDevicesByName([device('z', 'Émile', null), device('b', 'emile', null), device('a', 'Zoe', null), device('c', 'EMILE', null)] as never);
    expect(sorted.map((d) => d.id)).toEqual(['b', 'c', 'z', 'a']);
  });
});
