// After every test: no fake bridge on the page (where there is a page), the
// globals, environment variables and spies a test replaced are back, and
// timers are real again. A file's own afterEach runs before this one.
import { afterEach, vi } from 'vitest';
import { removeFakeBridge } from './fake-bridge';

afterEach(() => {
  if (typeof window !== 'undefined') removeFakeBridge();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});
