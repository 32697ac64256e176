import { defineConfig } from 'vitest/config';

// The page benchmark (bench/page_bench.ts) runs through Vitest for its TypeScript.
export default defineConfig({
  test: {
    dir: '..',
    include: ['bench/page_bench.ts'],
    environment: 'node',
    globals: true,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
