import { defineConfig } from 'vite';

// The shell embeds whatever lands in dist/ and serves it under its own
// security policy: no inline script may appear, fonts stay separate files.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
  },
});
