import { defineConfig } from "vitest/config";

// The browser suites: each file starts its own service, server and chromium.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    pool: "forks",
    testTimeout: 120000,
    hookTimeout: 120000,
    // A suite drives a real browser against a real service on a machine that runs the whole test
    // set at once: a step that waits out its limit there once is run again before it counts as a
    // failure (the verbose report names every test that needed it). A fault that is there every
    // time still fails.
    retry: 1,
  },
});
