import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { DICTIONARY } from './src/i18n/dictionary';
import { PATTERN_RULES } from './src/i18n/translate';

// The command line speaks English from the page's own dictionary: one table, embedded
// with the page as i18n.json (exact entries, then the patterns in their order).
function dictionaryFile(): Plugin {
  return {
    name: 'quillmark-dictionary',
    apply: 'build',
    generateBundle() {
      const patterns = PATTERN_RULES.map(([re, template]) => [re.source, template]);
      this.emitFile({
        type: 'asset',
        fileName: 'i18n.json',
        source: JSON.stringify({ entries: DICTIONARY, patterns }),
      });
    },
  };
}

// The desktop build embeds dist/ as it is, so every output file has a fixed name:
// index.html, icon.svg, assets/index.js and assets/index.css (plus the agent logos and
// i18n.json).
export default defineConfig({
  plugins: [preact(), dictionaryFile()],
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
