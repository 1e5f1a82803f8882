import { defineConfig } from "vitest/config";

// The browser suites: each file starts its own service, server and chromium.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    pool: "forks",
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
