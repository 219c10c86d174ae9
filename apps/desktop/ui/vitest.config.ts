import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Bounds that only end a hang: beside other work, a file's first test,
    // which also pays for loading its modules, can take several seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
