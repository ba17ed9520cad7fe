import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

// The build output is embedded into the executable; `npm run build -- --outDir <dir>`
// lets the C++ build put it into its own tree.
export default defineConfig({
  plugins: [react()],
  base: '/',
  // The command contract is written by the C++ build into its own tree (tools/command_contract);
  // VELDANA_CONTRACT names it, else the default build's.
  resolve: {
    alias: {
      '@contract/commands':
        process.env.VELDANA_CONTRACT ?? fileURLToPath(new URL('../build/generated/contract/commands.gen.ts', import.meta.url)),
    },
  },
  // The public gallery portal of the deployment; empty selects the built-in default.
  define: { __PORTAL_URL__: JSON.stringify(process.env.PORTAL_URL ?? '') },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo must stay a file: the page names it as its icon.
    assetsInlineLimit: 0,
    sourcemap: false,
    // The splash window has a small page of its own.
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        splash: fileURLToPath(new URL('./splash.html', import.meta.url)),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // CI runs the suites side by side on small machines; the default 5 s is too
    // tight for the full-app tests there.
    testTimeout: 30000,
  },
});
