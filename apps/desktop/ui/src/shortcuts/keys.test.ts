import { describe, expect, it } from "vitest";
import { decideKeyDown, decideKeyUp, type KeyContext, type KeyEvent } from "./keys";
import { defaultShortcuts } from "./shortcuts";

const base: KeyContext = {
  view: "frames",
  shortcuts: defaultShortcuts(),
  desktop: true,
  editableTarget: false,
  detailOpen: false,
  quickPreviewOpen: false,
  contextMenuOpen: false,
  sheetOpen: false,
  folderModalOpen: false,
  selectedIds: [],
  singleSelectedId: null,
  matchingIds: ["a", "b", "c"],
  selectAllEmpty: false,
};
const one = { selectedIds: ["b"], singleSelectedId: "b" };
const k = (key: string, code: string, extra: Partial<KeyEvent> = {}): KeyEvent => ({ key, code, ...extra });

describe("quick preview", () => {
  const space = k(" ", "Space");

  it("opens on one selected item and not elsewhere", () => {
    expect(decideKeyDown(space, { ...base, ...one })).toEqual({ type: "open-quick-preview", id: "b" });
    expect(decideKeyDown(space, base)).toBeNull();
    expect(decideKeyDown(space, { ...base, ...one, editableTarget: true })).toBeNull();
    expect(decideKeyDown(space, { ...base, ...one, detailOpen: true })).toBeNull();
    expect(decideKeyDown(space, { ...base, ...one, folderModalOpen: true })).toBeNull();
  });

  it("is not reopened by the held key's repeats", () => {
    const repeat = { ...space, repeat: true };
    expect(decideKeyDown(repeat, { ...base, ...one })).toBeNull();
    expect(decideKeyDown(repeat, { ...base, ...one, quickPreviewOpen: true })).toEqual({ type: "swallow" });
  });

  it("Enter turns it into the detail view and the close key closes it", () => {
    const open = { ...base, ...one, quickPreviewOpen: true };
    expect(decideKeyDown(k("Enter", "Enter"), open)).toEqual({ type: "quick-preview-to-detail" });
    expect(decideKeyDown(k("Escape", "Escape"), open)).toEqual({ type: "close-quick-preview" });
  });

  it("closes on release of its key whatever the modifiers", () => {
    const shortcuts = { ...defaultShortcuts(), quickPreview: { code: "KeyP", mod: false, shift: false, alt: false } };
    expect(decideKeyUp({ key: "P", code: "KeyP", shiftKey: true }, { shortcuts, quickPreviewOpen: true })).toBe(true);
    expect(decideKeyUp({ key: "o", code: "KeyO" }, { shortcuts, quickPreviewOpen: true })).toBe(false);
    expect(decideKeyUp({ key: "p", code: "KeyP" }, { shortcuts, quickPreviewOpen: false })).toBe(false);
    expect(decideKeyDown(k("p", "KeyP"), { ...base, ...one, shortcuts })).toEqual({
      type: "open-quick-preview",
      id: "b",
    });
  });
});

describe("selection keys", () => {
  it.each([
    ["Mod+A", k("a", "KeyA", { metaKey: true }), base, { type: "select-all" }],
    ["Mod+Shift+A", k("A", "KeyA", { ctrlKey: true, shiftKey: true }), base, { type: "select-all" }],
    ["Mod+Alt+A", k("a", "KeyA", { metaKey: true, altKey: true }), base, null],
    ["Mod+A on an empty list", k("a", "KeyA", { metaKey: true }), { ...base, selectAllEmpty: true }, null],
    ["Mod+A in a text field", k("a", "KeyA", { metaKey: true }), { ...base, editableTarget: true }, null],
    ["Mod+A in settings", k("a", "KeyA", { metaKey: true }), { ...base, view: "settings" as const }, null],
    ["Escape with a selection", k("Escape", "Escape"), { ...base, ...one }, { type: "clear-selection" }],
    ["Backspace with a selection", k("Backspace", "Backspace"), { ...base, ...one }, { type: "delete-selection", ids: ["b"] }],
    ["Delete with a selection", k("Delete", "Delete"), { ...base, ...one }, { type: "delete-selection", ids: ["b"] }],
    ["Backspace with nothing selected", k("Backspace", "Backspace"), base, null],
    ["Shift+Backspace", k("Backspace", "Backspace", { shiftKey: true }), { ...base, ...one }, null],
    ["Backspace on the trash page", k("Backspace", "Backspace"), { ...base, ...one, view: "trash" as const }, null],
    ["Backspace in the search field", k("Backspace", "Backspace"), { ...base, ...one, editableTarget: true }, null],
    ["Backspace under the detail view", k("Backspace", "Backspace"), { ...base, ...one, detailOpen: true }, null],
  ])("%s", (_, e, ctx, want) => {
    expect(decideKeyDown(e, ctx)).toEqual(want);
  });
});

describe("global keys", () => {
  it("search and import work inside text fields too", () => {
    const inField = { ...base, editableTarget: true };
    expect(decideKeyDown(k("k", "KeyK", { metaKey: true }), inField)).toEqual({ type: "focus-search" });
    expect(decideKeyDown(k("i", "KeyI", { ctrlKey: true }), inField)).toEqual({ type: "import" });
  });

  it("the close key closes the first open overlay", () => {
    const esc = k("Escape", "Escape");
    const all = { ...base, contextMenuOpen: true, sheetOpen: true, folderModalOpen: true, detailOpen: true };
    expect(decideKeyDown(esc, all)).toEqual({ type: "close-context-menu" });
    expect(decideKeyDown(esc, { ...all, contextMenuOpen: false })).toEqual({ type: "close-sheet" });
    expect(decideKeyDown(esc, { ...base, folderModalOpen: true, detailOpen: true })).toEqual({
      type: "close-folder-modal",
    });
    expect(decideKeyDown(esc, { ...base, detailOpen: true })).toEqual({ type: "close-detail" });
    expect(decideKeyDown(esc, base)).toBeNull();
  });

  it.each([
    ["?", k("?", "Slash", { shiftKey: true }), { type: "open-sheet" }],
    ["Mod+/", k("/", "Slash", { metaKey: true }), { type: "open-sheet" }],
    ["Mod+Shift+F", k("F", "KeyF", { metaKey: true, shiftKey: true }), { type: "advanced-filters" }],
    ["Mod+N", k("n", "KeyN", { ctrlKey: true }), { type: "new-folder" }],
    ["Mod+Shift+N", k("N", "KeyN", { ctrlKey: true, shiftKey: true }), null],
    ["Mod+1", k("1", "Digit1", { metaKey: true }), { type: "layout", layout: "masonry" }],
    ["Mod+2", k("2", "Digit2", { metaKey: true }), { type: "layout", layout: "grid" }],
    ["Mod+3", k("3", "Digit3", { metaKey: true }), { type: "layout", layout: "list" }],
  ])("%s", (_, e, want) => {
    expect(decideKeyDown(e, base)).toEqual(want);
    // None of them acts in a text field or under the detail view.
    expect(decideKeyDown(e, { ...base, editableTarget: true })).toBeNull();
    expect(decideKeyDown(e, { ...base, detailOpen: true })).toBeNull();
  });

  it("Mod+C copies one real item in the desktop application only", () => {
    const c = k("c", "KeyC", { metaKey: true });
    expect(decideKeyDown(c, { ...base, ...one })).toEqual({ type: "copy-image", id: "b" });
    expect(decideKeyDown(c, { ...base, ...one, desktop: false })).toBeNull();
    expect(decideKeyDown(c, { ...base, selectedIds: ["demo-nibbet-01"], singleSelectedId: "demo-nibbet-01" })).toBeNull();
    expect(decideKeyDown(c, base)).toBeNull();
  });

  it("Enter opens the one selected item; arrows step the selection without wrapping", () => {
    expect(decideKeyDown(k("Enter", "Enter"), { ...base, ...one })).toEqual({ type: "open-detail", id: "b" });
    // A focused button (a card, say) acts on Enter itself.
    expect(decideKeyDown(k("Enter", "Enter"), { ...base, ...one, activatableTarget: true })).toBeNull();
    expect(decideKeyDown(k("ArrowLeft", "ArrowLeft"), { ...base, ...one })).toEqual({ type: "select", id: "a" });
    expect(decideKeyDown(k("ArrowRight", "ArrowRight"), { ...base, ...one })).toEqual({ type: "select", id: "c" });
    const first = { ...base, selectedIds: ["a"], singleSelectedId: "a" };
    expect(decideKeyDown(k("ArrowLeft", "ArrowLeft"), first)).toBeNull();
    const two = { ...base, selectedIds: ["a", "b"], singleSelectedId: null };
    expect(decideKeyDown(k("ArrowRight", "ArrowRight"), two)).toBeNull();
  });

  it("follows rebound keys at once", () => {
    const shortcuts = { ...defaultShortcuts(), search: { code: "KeyJ", mod: true, shift: false, alt: false } };
    expect(decideKeyDown(k("k", "KeyK", { metaKey: true }), { ...base, shortcuts })).toBeNull();
    expect(decideKeyDown(k("j", "KeyJ", { metaKey: true }), { ...base, shortcuts })).toEqual({ type: "focus-search" });
  });
});
