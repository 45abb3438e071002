// Lint of the front-end: the React hooks rules over every source file, with TypeScript parsing.
// `npm test` runs it before the component tests, so a rule break fails the front-end's tests.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // `{ dropped: _x, ...kept }` leaves fields out of a copy.
      '@typescript-eslint/no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
  {
    files: ['e2e/**/*.mjs', '*.{js,ts}'],
    extends: [js.configs.recommended],
    // Browser tests: the callbacks given to page.evaluate run in the page.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
