import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// A test-only page that mounts single holders and controls; never shipped.
export default defineConfig({
  root: resolve(import.meta.dirname, 'tests/harness'),
  base: '/',
  logLevel: 'warn',
  build: {
    outDir: resolve(import.meta.dirname, '.test-build/harness'),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    minify: false,
  },
});
