import { defineConfig } from 'vitest/config';

// The browser tests: Debian's Chromium against a real instance, service and mail server.
// One file at a time, in order; ctest runs them after the build (see CMakeLists.txt).
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    // Each step goes on from the state the one before left: after a failure the rest only
    // fail for it, and their reports would bury the one that matters.
    bail: 1,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
