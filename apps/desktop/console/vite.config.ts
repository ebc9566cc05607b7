import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const srcDir = fileURLToPath(new URL('./src', import.meta.url));
const distDir = fileURLToPath(new URL('../dist', import.meta.url));

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  resolve: { alias: { '@': srcDir } },
  build: {
    outDir: distDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // The logo must stay a file: the start page names it as its icon.
    assetsInlineLimit: 0,
    rollupOptions: {
      // React Server Components markers mean nothing in a client-only bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        manualChunks: {
          vendor: ['react', 'react-dom', 'react-dom/client', 'react-router'],
          ui: ['i18next', 'react-i18next', 'i18next-http-backend'],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
