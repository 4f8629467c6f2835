// Where things are for the end-to-end run: the repository, the build, the
// results and the output folder of this run (logs, homes, screenshots).
import { mkdirSync } from 'node:fs';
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
