import { describe, expect, it } from "vitest";
import {
  bindingFromEvent,
  defaultShortcuts,
  findConflicts,
  formatBinding,
  isDefaultBinding,
  normalizeKeyName,
  readShortcuts,
  readStoredBinding,
  recordShortcut,
  validateBinding,
  type ShortcutMap,
} from "./shortcuts";

describe("key names", () => {
  it.each([
    ["", null],
    [" ", "Space"],
    ["   ", null],
    ["esc", "Escape"],
    ["Escape", "Escape"],
    ["RETURN", "Enter"],
    ["ctrl", "ControlLeft"],
    ["AltGraph", "AltRight"],
    ["?", "Slash"],
    ["+", "Equal"],
    ['"', "Quote"],
    ["~", "Backquote"],
    ["k", "KeyK"],
    ["K", "KeyK"],
    ["7", "Digit7"],
    ["keyq", "KeyQ"],
    ["KeyK", "KeyK"],
    ["DIGIT3", "Digit3"],
    ["f5", "F5"],
    ["F24", "F24"],
    ["F25", "F25"],
    ["Dead", null],
    ["Unidentified", null],
    ["  Numpad1 ", "Numpad1"],
    // Names that an object literal also answers to stay plain key names.
    ["constructor", "constructor"],
    ["__proto__", "__proto__"],
    ["toString", "toString"],
  ])("%j -> %j", (raw, want) => {
    expect(normalizeKeyName(raw)).toBe(want);
  });
});

describe("stored bindings", () => {
  it.each([
    [{ code: "keyk", mod: true }, { code: "KeyK", mod: true, shift: false, alt: false }],
    [{ code: "Space" }, { code: "Space", mod: false, shift: false, alt: false }],
    [{ code: "KeyK", mod: "yes" }, null],
    [{ code: 3 }, null],
    [{ code: "Dead" }, null],
    [{ mod: true }, null],
    ["KeyK", null],
    [null, null],
    [["KeyK"], null],
  ])("%j reads as %j", (value, want) => {
    expect(readStoredBinding(value)).toEqual(want);
  });

  it("defaults each unreadable action by itself", () => {
    const got = readShortcuts({
      search: { code: "KeyJ", mod: true },
      importFrames: { mod: true },
      quickPreview: { code: "KeyP", shift: 1 },
    });
    expect(got.search).toEqual({ code: "KeyJ", mod: true, shift: false, alt: false });
    expect(got.importFrames).toEqual(defaultShortcuts().importFrames);
    expect(got.quickPreview).toEqual(defaultShortcuts().quickPreview);
    expect(got.closeOverlay).toEqual(defaultShortcuts().closeOverlay);
    expect(readShortcuts("nonsense")).toEqual(defaultShortcuts());
  });
});

describe("bindings from key events", () => {
  it("reads code first, then key, and folds Command and Control into Mod", () => {
    expect(bindingFromEvent({ code: "KeyK", key: "k", metaKey: true })).toEqual({
      code: "KeyK",
      mod: true,
      shift: false,
      alt: false,
    });
    expect(bindingFromEvent({ code: "", key: "k", ctrlKey: true, shiftKey: true })?.code).toBe("KeyK");
  });

  it.each([
    ["a repeat", { code: "KeyK", key: "k", repeat: true }],
    ["a composition", { code: "KeyK", key: "k", isComposing: true }],
    ["Command and Control together", { code: "KeyK", key: "k", metaKey: true, ctrlKey: true }],
    ["an unusable key", { code: "", key: "Dead" }],
  ])("gives none for %s", (_, e) => {
    expect(bindingFromEvent(e)).toBeNull();
  });
});

describe("validation", () => {
  it.each([
    ["search", { code: "KeyK" }, "Global shortcuts need Mod or Alt so typing remains available."],
    ["search", { code: "Space" }, "Global shortcuts need Mod or Alt so typing remains available."],
    ["quickPreview", { code: "KeyW", mod: true }, "This shortcut is reserved by the operating system."],
    ["quickPreview", { code: "Tab", alt: true }, "This shortcut is reserved by the operating system."],
    ["closeOverlay", { code: "Escape", mod: true, alt: true }, "This shortcut is reserved by the operating system."],
    ["quickPreview", { code: "ShiftLeft", shift: true }, "A modifier key cannot be used by itself."],
    // The modifier check comes before the printable check of global actions.
    ["search", { code: "MetaLeft", mod: true }, "A modifier key cannot be used by itself."],
    ["search", { code: "" }, "Choose a supported key."],
  ] as const)("%s %j: %s", (action, b, message) => {
    expect(validateBinding(action, b)?.message).toBe(message);
  });

  it.each([
    ["quickPreview", { code: "KeyP" }],
    ["search", { code: "KeyK", alt: true }],
    ["closeOverlay", { code: "Escape", mod: true }],
    ["search", { code: "F5" }],
  ] as const)("accepts %s %j", (action, b) => {
    expect(validateBinding(action, b)).toBeNull();
  });
});

describe("conflicts", () => {
  it("groups actions by signature and skips unreadable bindings", () => {
    const map = {
      ...defaultShortcuts(),
      importFrames: { code: "KeyK", mod: true, shift: false, alt: false },
      closeOverlay: { code: "" },
    };
    expect(findConflicts(map)).toEqual([{ signature: "Mod+KeyK", actions: ["search", "importFrames"] }]);
    expect(findConflicts(defaultShortcuts())).toEqual([]);
  });
});

describe("display", () => {
  it.each([
    [{ code: "KeyK", mod: true, shift: false, alt: false }, "⌘ K"],
    [{ code: "Slash", mod: true, shift: true, alt: true }, "⌘ ⇧ ⌥ /"],
    [{ code: "Space", mod: false, shift: false, alt: false }, "Space"],
    [{ code: "Escape", mod: false, shift: false, alt: false }, "Esc"],
    [{ code: "Digit1", mod: true, shift: false, alt: false }, "⌘ 1"],
    [{ code: "Backspace", mod: false, shift: false, alt: false }, "⌫"],
    [{ code: "F5", mod: false, shift: false, alt: true }, "⌥ F5"],
    [{ code: "constructor", mod: true, shift: false, alt: false }, "⌘ constructor"],
  ])("%j is shown as %s", (b, text) => {
    expect(formatBinding(b)).toBe(text);
  });
});

describe("recording", () => {
  const defaults: ShortcutMap = defaultShortcuts();

  it.each([
    ["search", { code: "KeyK", key: "K" }, "Global shortcuts need Mod or Alt so typing remains available."],
    ["search", { code: "KeyW", key: "w", metaKey: true }, "This shortcut is reserved by the operating system."],
    ["search", { code: "ShiftLeft", key: "Shift", shiftKey: true }, "A modifier key cannot be used by itself."],
    ["search", { code: "KeyI", key: "i", metaKey: true }, "Already used by Import Frames."],
    ["closeOverlay", { code: "Space", key: " " }, "Already used by Quick Preview."],
  ] as const)("%s refuses %j with its message", (action, e, message) => {
    expect(recordShortcut(action, e, defaults)).toEqual({ kind: "problem", message });
  });

  it("ignores presses that give no binding and saves a good one", () => {
    expect(recordShortcut("quickPreview", { code: "KeyP", key: "p", repeat: true }, defaults)).toEqual({
      kind: "ignored",
    });
    const out = recordShortcut("quickPreview", { code: "KeyP", key: "p" }, defaults);
    expect(out.kind).toBe("save");
    if (out.kind === "save") {
      expect(out.shortcuts.quickPreview).toEqual({ code: "KeyP", mod: false, shift: false, alt: false });
      expect(out.shortcuts.search).toEqual(defaults.search);
    }
  });

  it("re-recording an action's own binding is no conflict", () => {
    expect(recordShortcut("search", { code: "KeyK", key: "k", ctrlKey: true }, defaults).kind).toBe("save");
  });

  it("knows when a binding is the default", () => {
    expect(isDefaultBinding("search", { code: "KeyK", mod: true, shift: false, alt: false })).toBe(true);
    expect(isDefaultBinding("search", { code: "KeyJ", mod: true, shift: false, alt: false })).toBe(false);
  });
});
