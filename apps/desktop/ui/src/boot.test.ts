// The inline boot scripts of index.html set the theme before the bundle runs
// and start the locale data's warm-up.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");
const bootScript = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1] ?? "";
const warmScript = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]!).find((s) => s.includes("new Worker")) ?? "";

function runBoot(systemDark: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: systemDark }) as typeof window.matchMedia;
  new Function(bootScript)();
  const root = document.documentElement;
  return {
    theme: root.dataset.theme,
    preference: root.dataset.themePreference,
    colorScheme: root.style.colorScheme,
  };
}

describe("boot script", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it.each([
    { stored: "dark", systemDark: false, theme: "dark", preference: "dark" },
    { stored: "light", systemDark: true, theme: "light", preference: "light" },
    { stored: null, systemDark: true, theme: "dark", preference: "system" },
    { stored: null, systemDark: false, theme: "light", preference: "system" },
    { stored: "Dark", systemDark: false, theme: "light", preference: "system" },
    { stored: "system", systemDark: true, theme: "dark", preference: "system" },
  ])("stored $stored, system dark $systemDark", ({ stored, systemDark, theme, preference }) => {
    if (stored !== null) localStorage.setItem("nibbet-theme", stored);
    expect(runBoot(systemDark)).toEqual({ theme, preference, colorScheme: theme });
  });

  it("follows the system when local storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(runBoot(true)).toEqual({ theme: "dark", preference: "system", colorScheme: "dark" });
  });
});

describe("locale warm-up", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("starts one worker on a script the page serves", () => {
    const started: string[] = [];
    vi.stubGlobal(
      "Worker",
      class {
        constructor(url: string) {
          started.push(url);
        }
      },
    );
    new Function(warmScript)();
    expect(started).toHaveLength(1);
    expect(existsSync(resolve(__dirname, "../public", started[0]!.replace(/^\//, "")))).toBe(true);
  });

  it("leaves the page alone where no worker may start", () => {
    vi.stubGlobal(
      "Worker",
      class {
        constructor() {
          throw new Error("refused by the policy");
        }
      },
    );
    expect(() => new Function(warmScript)()).not.toThrow();
  });
});
