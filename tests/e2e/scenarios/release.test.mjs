// The release build (-DZORVU_TEST_BUILD=OFF, what scripts/run builds) has no
// page automation: none of its code is in the executable, and a WebDriver
// pointed at its inspector server gets no session. Its tray menu's Quit
// ends it with 0 as well. The release executable is named by
// ZORVU_E2E_RELEASE_PROGRAM (scripts/test.d/40-e2e builds it).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { AUTOMATION_MARKERS, programBin } from '../lib/env.mjs';
import { Rig } from '../lib/rig.mjs';

const release = process.env.ZORVU_E2E_RELEASE_PROGRAM;
const skip = release ? false : 'ZORVU_E2E_RELEASE_PROGRAM names no release build';

let rig;
before(async () => {
  if (release) rig = await Rig.start('release');
});
after(() => rig?.close());

test('the automation code is in the test build only', { skip }, () => {
  const testBuild = readFileSync(programBin).toString('latin1');
  const releaseBuild = readFileSync(release).toString('latin1');
  for (const marker of AUTOMATION_MARKERS) {
    assert.ok(testBuild.includes(marker), `the test build has ${marker}`);
    assert.equal(releaseBuild.includes(marker), false, `the release build has ${marker}`);
  }
});

test('a WebDriver gets no session with the release build; its tray menu\'s Quit exits 0', { skip }, async () => {
  const program = await rig.program(await rig.installation('desktop'), 'release', { bin: release, connect: false });
  await program.trayIcon(); // up and running
  await assert.rejects(program.connect(program.inspectorPort), /no answer within|session not created|not allowed|WebDriverError/i);
  assert.equal(program.app.running, true, 'the program keeps running');
  await program.closeDriver();
  await program.quitFromTrayMenu();
  assert.deepEqual(await program.app.waitExit(15000), { code: 0, signal: null });
});
