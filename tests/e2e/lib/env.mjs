// Where things are for the end-to-end run: the repository, the build, the
// results and the output folder of this run (logs, homes, screenshots).
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = process.env.ZORVU_TOP ?? path.resolve(here, '../../..');
export const buildDir = process.env.ZORVU_BUILD_DIR ?? path.join(top, 'build');
export const programBin = process.env.ZORVU_E2E_PROGRAM ?? path.join(buildDir, 'desktop/native/zorvu');
export const backendBin = process.env.ZORVU_BACKEND_BIN ?? path.join(buildDir, 'backend/zorvu-backend');
export const resultsDir = process.env.ZORVU_RESULTS_DIR ?? path.join(buildDir, 'test-results');
/** Logs and installations of this run; kept for review after the run. */
export const outputDir = process.env.ZORVU_E2E_OUTPUT ?? path.join(buildDir, 'e2e-output');
export const screenshotsDir = path.join(resultsDir, 'screenshots');

/** The origin the local build profile bakes into the front end. */
export const backendOrigin = 'https://localhost:47443';
export const backendPort = 47443;

export function ensureDir(dir) {
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Strings that only an executable with page automation compiled in holds. */
export const AUTOMATION_MARKERS = ['automation-started', 'is-controlled-by-automation', 'webkit_web_context_set_automation_allowed'];
const testBuilds = new Map();

/**
 * Throws at once unless `bin` is a test build: a WebDriver session with a
 * program that does not allow automation would wait, silently, forever.
 */
export function assertTestBuild(bin = programBin) {
  if (!testBuilds.has(bin)) {
    let image;
    try {
      image = readFileSync(bin).toString('latin1');
    } catch (e) {
      throw new Error(`no program at ${bin} (${e.code ?? e.message}): build the test build first: scripts/build -DZORVU_TEST_BUILD=ON`);
    }
    testBuilds.set(bin, AUTOMATION_MARKERS.every((marker) => image.includes(marker)));
  }
  if (!testBuilds.get(bin)) {
    throw new Error(`${bin} is a build without page automation; the scenarios drive its pages through WebDriver and need the test build: scripts/build -DZORVU_TEST_BUILD=ON`);
  }
}
