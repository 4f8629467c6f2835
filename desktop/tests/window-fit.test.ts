// The fit of a window to its content: the cap at the work area (where the
// rule has one) before the minimum, and the minima the window table gives.

import { describe, expect, it } from 'vitest';
import { fitHeight, tableFitRule, type FitRule } from '../src/window-fit';
import { monitor } from './settings/frames';

const screen = (workAreaHeight: number, scaleFactor: number) => monitor({ workAreaHeight, scaleFactor });

const capped: FitRule = { minHeight: 280, workAreaMargin: 32 };
const uncapped: FitRule = { minHeight: 280, workAreaMargin: null };

describe('fitHeight', () => {
  it.each([
    ['fits under the cap', 600.5, capped, screen(1040, 1), { height: 600.5, overflow: false }],
    ['capped at the work area less the margin, rounded down', 2000, capped, screen(1032, 1.25), { height: 793, overflow: true }],
    ['a cap below the minimum gives the minimum, still overflowing', 300, capped, screen(600, 2), { height: 280, overflow: true }],
    ['no monitor: no cap', 5000, capped, null, { height: 5000, overflow: false }],
    ['a rule without a margin ignores the monitor', 5000, uncapped, screen(1040, 1), { height: 5000, overflow: false }],
    ['short content is raised to the minimum', 100, uncapped, null, { height: 280, overflow: false }],
  ])('%s', (_name, wanted, rule, monitor, fitted) => {
    expect(fitHeight(wanted, rule, monitor)).toEqual(fitted);
  });
});

describe('tableFitRule', () => {
  it.each([
    ['help', 32, { minHeight: 280, workAreaMargin: 32 }],
    ['settings', null, { minHeight: 280, workAreaMargin: null }],
  ])('%s takes its minimum height from its row', (label, margin, rule) => {
    expect(tableFitRule(label, margin)).toEqual(rule);
  });

  it('refuses a window whose row gives no minimum height', () => {
    expect(() => tableFitRule('main', 24)).toThrow('the window main has no minimum height in the window table');
  });
});
