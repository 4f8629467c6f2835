import { defineConfig } from 'vitest/config';

// The front end against the local backend (tests/integration/): the real
// client library over real TLS. Each test file starts its own backend on a
// free port and sets the build settings to it, so no .env file is read here.
export default defineConfig({
  envDir: false,
  test: {
    include: ['tests/integration/**/*.test.ts'],
    environment: './tests/integration/environment.ts',
    // A process per file: the local CA (NODE_EXTRA_CA_CERTS) is read when a process starts.
    pool: 'forks',
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
