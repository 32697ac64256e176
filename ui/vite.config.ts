import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The desktop build embeds dist/ as it is, so every output file has a fixed name:
// index.html, icon.svg, assets/index.js and assets/index.css (plus the agent logos).
export default defineConfig({
  plugins: [preact()],
  // Relative paths: the page works wherever the host serves it from.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    env: { TZ: 'UTC' },
  },
});
