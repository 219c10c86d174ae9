// @vitest-environment node
import { describe, expect, it } from "vitest";
import { menuEntries, menuHeader, placeMenu } from "./contextMenuModel";

describe("the context menu", () => {
  it("keeps the menu 8 px inside the window, also when it is larger", () => {
    const vp = { width: 1000, height: 700 };
    expect(placeMenu(990, 690, { width: 310, height: 400 }, vp)).toEqual({ left: 682, top: 292 });
    expect(placeMenu(2, 3, { width: 310, height: 400 }, vp)).toEqual({ left: 8, top: 8 });
    expect(placeMenu(500, 500, { width: 310, height: 900 }, vp)).toEqual({ left: 500, top: 8 });
  });

  it("offers single-item entries for one item, native ones only for real items on the desktop", () => {
    const item = { id: "n1", title: "  ", sourceUrl: null, pageUrl: "https://example.com/p" };
    expect(menuHeader(["n1"], item)).toEqual({ title: "Untitled Frame", subtitle: "Frame" });
    expect(menuHeader(["n1", "n2"], item)).toEqual({ title: "2 Frames", subtitle: "Selection" });
    expect(menuEntries(["n1"], item, { desktop: true, view: "frames" })).toEqual({
      openPreview: true,
      copyImage: "enabled",
      openSource: true,
      revealOriginal: "enabled",
      moveToTrash: true,
    });
    expect(menuEntries(["demo-1"], { id: "demo-1" }, { desktop: true, view: "home" })).toMatchObject({
      copyImage: "disabled",
      openSource: false,
    });
    expect(menuEntries(["n1", "n2"], item, { desktop: true, view: "trash" })).toEqual({
      openPreview: false,
      copyImage: "hidden",
      openSource: false,
      revealOriginal: "hidden",
      moveToTrash: false,
    });
  });
});
