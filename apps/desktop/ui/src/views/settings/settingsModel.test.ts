import { describe, expect, it } from "vitest";
import { deleteBehaviorDescription, paletteProgressText, vaultPathShown } from "./settingsModel";

describe("settings texts", () => {
  it.each([
    ["forever", "Items are permanently removed immediately."],
    ["7", "Items remain recoverable in Trash for 7 days."],
    ["31", "Items remain recoverable in Trash for 31 days."],
  ])("delete behaviour %s", (policy, text) => {
    expect(deleteBehaviorDescription(policy)).toBe(text);
  });

  it("counts empty palettes as processed", () => {
    expect(paletteProgressText({ ready: 10, empty: 2, pending: 3, failed: 1, revision: "4" })).toBe(
      "12 processed · 3 pending · 1 failed",
    );
  });

  it.each([
    ["/home/me/Library/Application Support/Nibbet", "/home/me/Library/Application Support/Nibbet"],
    ["", "~/Library/Application Support/Nibbet"],
    [null, "~/Library/Application Support/Nibbet"],
  ])("vault path %j", (root, shown) => {
    expect(vaultPathShown(root)).toBe(shown);
  });
});
