import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { configDefaults, defineConfig } from 'vitest/config';

// Build-time settings come from desktop/.env.<profile> (ZORVU_PROFILE, default
// "local"). Vite's own .env loading is off: it treats ".local" files as
// overrides for every mode, which is not what a profile is.
function profileSettings(profile: string): Record<string, string> {
  const file = resolve(__dirname, `.env.${profile}`);
  const settings: Record<string, string> = {};
  for (const line of readFileSync(file, 'utf8').split(/\r?\n/)) {
    const match = /^\s*(VITE_[A-Z0-9_]+)\s*=\s*(.*?)\s*$/.exec(line);
    if (match) settings[match[1]] = match[2];
  }
  return settings;
}

const profile = process.env.ZORVU_PROFILE || 'local';
const settings = profileSettings(profile);

export default defineConfig({
  envDir: false,
  define: Object.fromEntries(
    Object.entries(settings).map(([key, value]) => [`import.meta.env.${key}`, JSON.stringify(value)]),
  ),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No inline scripts: the page's security policy admits only our own files.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    // The tests against the local backend have their own config (vitest.integration.config.ts).
    exclude: [...configDefaults.exclude, 'tests/integration/**'],
    // Room for a loaded two-core machine running the workers side by side:
    // a passing test takes a fraction of this.
    testTimeout: 20_000,
    // After every test, what tests replace is put back (tests/setup.ts).
    setupFiles: ['tests/setup.ts'],
  },
});
