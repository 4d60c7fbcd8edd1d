import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'

export default defineConfig({
  resolve: {
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      '@contract': fileURLToPath(new URL('../src/commands/contract.json', import.meta.url)),
    },
  },
  test: {
    // Only the pure helpers: the browser suite under tests/e2e runs in Playwright.
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
})
