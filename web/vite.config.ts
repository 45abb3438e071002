import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The program embeds dist/ and serves index.html for every non-API path, so the
// base must stay "/" and hashed assets must sit under dist/assets/.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1500,
  },
  server: {
    proxy: {
      '/api': process.env.NORLA_API ?? 'http://127.0.0.1:8080',
      '/uploads': process.env.NORLA_API ?? 'http://127.0.0.1:8080',
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    watch: false,
    // Room for a few waits of the size src/test/setup.ts allows.
    testTimeout: 120000,
    css: false,
  },
});
