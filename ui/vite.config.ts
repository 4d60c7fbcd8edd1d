import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The native program embeds dist/ and serves it from its own asset scheme, so every
// reference must be relative and every asset (fonts included) must be a file of dist/.
export default defineConfig({
  base: './',
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      '@contract': fileURLToPath(new URL('../src/commands/contract.json', import.meta.url)),
    },
  },
  server: { fs: { allow: ['..'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('/node_modules/vue-toastification/')) return 'vendor-toast'
          if (/\/node_modules\/(@vue|vue|vue-router|pinia|@vue\/devtools-[a-z]+)\//.test(id)) {
            return 'vendor-vue'
          }
          return undefined
        },
      },
    },
  },
})
