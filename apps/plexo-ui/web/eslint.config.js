// The front-end's lint rules: TypeScript's recommended checks with type information, and the two
// React hook rules that catch hooks called out of order and effects reading stale values.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "shell/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser, ...globals.node },
      parserOptions: {
        projectService: true,
        tsconfigRootDir: import.meta.dirname,
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // Fakes and adapters are async to match the promise-returning interfaces they stand for,
      // whether or not their body waits on anything.
      "@typescript-eslint/require-await": "off",
      // Hooks, the frame and component props hand out records of closures that are declared in
      // method shorthand and read destructured everywhere; none of them depends on `this`.
      "@typescript-eslint/unbound-method": "off",
      // The shell's bridge rejects with its own plain error strings, and the fakes that stand in
      // for it do the same, so a rejection or a throw is not always an Error here.
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      // React ignores what an event handler returns; an async handler catches its own failures.
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { attributes: false } }],
      // Answers of the service and the cloud are still read as `unknown` in many places and shown
      // through String(); typing those answers is what settles how each one reads.
      "@typescript-eslint/no-base-to-string": "off",
      "@typescript-eslint/restrict-template-expressions": "off",
      // The compiler's own unused checks take a leading underscore as "unused on purpose".
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" },
      ],
    },
  },
  {
    // Tests take raw frames apart as JSON.parse hands them over and assert on their fields.
    files: ["tests/**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-unsafe-argument": "off",
      "@typescript-eslint/no-unsafe-assignment": "off",
      "@typescript-eslint/no-unsafe-call": "off",
      "@typescript-eslint/no-unsafe-member-access": "off",
      "@typescript-eslint/no-unsafe-return": "off",
    },
  },
);
