import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    // Page tests draw the whole keyboard in jsdom: on a loaded machine one can take several
    // seconds, so the limit only catches a test that hangs.
    testTimeout: 30000,
  },
});
