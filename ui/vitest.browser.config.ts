import { defineConfig } from 'vitest/config';

// The browser tests: Debian's Chromium against a real instance, service and mail server.
// One file at a time, in order; ctest runs them after the build (see CMakeLists.txt).
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
