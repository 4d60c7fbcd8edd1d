import pluginVue from 'eslint-plugin-vue'
import { defineConfigWithVueTs, vueTsConfigs } from '@vue/eslint-config-typescript'
import skipFormatting from '@vue/eslint-config-prettier/skip-formatting'

export default defineConfigWithVueTs(
  { name: 'app/files', files: ['**/*.{ts,mts,vue}'] },
  {
    name: 'app/ignores',
    ignores: ['dist/**', 'test-output/**', 'test-results/**', 'node_modules/**'],
  },
  pluginVue.configs['flat/recommended'],
  vueTsConfigs.recommended,
  {
    name: 'app/rules',
    rules: {
      // Peer- and server-supplied texts are shown as text, never as markup.
      'vue/no-v-html': 'error',
      // The page components carry the names the routes give them.
      'vue/multi-word-component-names': [
        'error',
        { ignores: ['Description', 'Connected', 'Settings'] },
      ],
    },
  },
  skipFormatting,
)
