// The start, and the real tray icon in the notification area (trayer),
// clicked with the pointer as a person does: every window's page mounts at
// start with only the popover shown; a left click shows the popover next to
// the icon, inside the work area; the tray menu's Quit ends the program with 0.
// (Placement arithmetic, toggling and the blur grace period are covered by
// the native GUI tests; this checks what they do not: the real tray.)
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as desktop from '../lib/desktop.mjs';
import { TABLE_LABELS } from '../lib/program.mjs';
import { Rig } from '../lib/rig.mjs';
import { waitFor } from '../lib/wait.mjs';

let rig, program;
before(async () => {
  rig = await Rig.start('tray');
  program = await rig.program(await rig.installation('desktop'), 'desktop');
});
after(() => rig?.close());

// The window manager maps the window a little after the program shows it.
async function popoverGeometry() {
  const id = await waitFor('the popover\'s X window', () => desktop.windowByTitle(program.app.pid, 'Zorvu'), { timeout: 5000 });
  return desktop.geometry(id);
}

test('at start every window of the window table mounts its page, and only the popover may be shown', async (t) => {
  await program.waitForWindows(TABLE_LABELS);
  for (const label of TABLE_LABELS.filter((l) => l !== 'main')) assert.equal(await program.isVisible(label), false, `${label} is shown`);
  const started = {};
  for (const label of TABLE_LABELS) started[label] = await program.eval(label, 'return performance.timeOrigin');
  t.diagnostic(`pages started, ms after the popover's: ${TABLE_LABELS.slice(1).map((l) => `${l} ${Math.round(started[l] - started.main)}`).join(', ')}`);
});

test('a left click on the tray icon shows the popover by the icon, inside the work area', async (t) => {
  const start = await desktop.screenshot('tray-start');
  const startPop = await popoverGeometry();
  t.diagnostic(`at start: main shown ${await program.isVisible('main')}, at ${startPop.x},${startPop.y}, drawn brightness ${await desktop.meanBrightness(start, { ...startPop, x: startPop.x + 40, y: startPop.y + 40, width: 200, height: 200 })}`);
  if (await program.isVisible('main')) {
    // Shown at start by the window table; a click first hides it.
    await program.clickTray();
    await program.waitVisible('main', false);
  }
  const icon = await program.clickTray();
  await program.waitVisible('main', true, 5000);
  await program.waitIn('main', 'the popover to draw', 'return !!document.querySelector(".menu-popup")');
  const pop = await popoverGeometry();
  const wa = await desktop.workArea();
  // Centred on the icon, 4 px below it, moved into the work area (the tray
  // is at the bottom: the popover stands on the work area's bottom edge).
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
  const want = {
    x: clamp(icon.x + Math.floor(icon.width / 2) - Math.floor(pop.width / 2), wa.x, wa.x + wa.width - pop.width),
    y: clamp(icon.y + icon.height + 4, wa.y, wa.y + wa.height - pop.height),
  };
  assert.ok(Math.abs(pop.x - want.x) <= 1 && Math.abs(pop.y - want.y) <= 1,
    `popover at ${pop.x},${pop.y} ${pop.width}x${pop.height}; icon ${icon.x},${icon.y} ${icon.width}x${icon.height}; work area ${JSON.stringify(wa)}; expected ${want.x},${want.y}`);
  assert.ok(pop.y + pop.height <= icon.y, 'the popover does not cover the icon');
  // It is drawn: the popup's card is not the black desktop behind it.
  const card = { x: pop.x + 40, y: pop.y + 40, width: pop.width - 80, height: Math.max(1, pop.height - 80) };
  await waitFor('the popover drawn on screen', async () =>
    (await desktop.meanBrightness(await desktop.screenshot('tray-popover'), card)) > 0.03, { timeout: 5000, interval: 250 });
});

test('Quit of the tray menu ends the program with 0', async () => {
  await program.quitFromTrayMenu();
  assert.deepEqual(await program.waitExit(), { code: 0, signal: null });
});
