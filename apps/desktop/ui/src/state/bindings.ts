// Shortcut bindings as the settings record stores them: the binding value,
// the four rebindable actions with their defaults, key-name normalisation and
// reading a stored binding back. The key handling itself lives with the
// shortcuts; these are here because the preferences must check what they read.

export interface Binding {
  readonly code: string;
  readonly mod: boolean;
  readonly shift: boolean;
  readonly alt: boolean;
}

export type ShortcutActionId = "search" | "importFrames" | "quickPreview" | "closeOverlay";
export type ShortcutScope = "global" | "library" | "overlay";

export interface ShortcutAction {
  id: ShortcutActionId;
  label: string;
  description: string;
  scope: ShortcutScope;
  defaultBinding: Binding;
}

export function binding(code: string, mods: Partial<Omit<Binding, "code">> = {}): Binding {
  return Object.freeze({
    code,
    mod: mods.mod === true,
    shift: mods.shift === true,
    alt: mods.alt === true,
  });
}

export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = Object.freeze([
  {
    id: "search",
    label: "Search Frames, Nibbets, tags",
    description: "Focus the global search field.",
    scope: "global",
    defaultBinding: binding("KeyK", { mod: true }),
  },
  {
    id: "importFrames",
    label: "Import Frames",
    description: "Open the image import picker.",
    scope: "global",
    defaultBinding: binding("KeyI", { mod: true }),
  },
  {
    id: "quickPreview",
    label: "Quick Preview",
    description: "Hold to preview the focused Frame.",
    scope: "library",
    defaultBinding: binding("Space"),
  },
  {
    id: "closeOverlay",
    label: "Close overlay",
    description: "Close the active preview, menu, or dialog.",
    scope: "overlay",
    defaultBinding: binding("Escape"),
  },
] satisfies ShortcutAction[]);

export type ShortcutBindings = Record<ShortcutActionId, Binding>;

export function defaultBindings(): ShortcutBindings {
  const out = {} as ShortcutBindings;
  for (const action of SHORTCUT_ACTIONS) out[action.id] = action.defaultBinding;
  return out;
}

const ALIASES: Record<string, string> = {
  " ": "Space",
  alt: "AltLeft",
  altgraph: "AltRight",
  arrowdown: "ArrowDown",
  arrowleft: "ArrowLeft",
  arrowright: "ArrowRight",
  arrowup: "ArrowUp",
  backspace: "Backspace",
  capslock: "CapsLock",
  control: "ControlLeft",
  ctrl: "ControlLeft",
  delete: "Delete",
  del: "Delete",
  end: "End",
  enter: "Enter",
  return: "Enter",
  esc: "Escape",
  escape: "Escape",
  home: "Home",
  insert: "Insert",
  meta: "MetaLeft",
  pagedown: "PageDown",
  pageup: "PageUp",
  shift: "ShiftLeft",
  space: "Space",
  spacebar: "Space",
  tab: "Tab",
};

const PUNCTUATION: Record<string, string> = {
  "/": "Slash",
  "?": "Slash",
  ",": "Comma",
  "<": "Comma",
  ".": "Period",
  ">": "Period",
  ";": "Semicolon",
  ":": "Semicolon",
  "'": "Quote",
  '"': "Quote",
  "[": "BracketLeft",
  "{": "BracketLeft",
  "]": "BracketRight",
  "}": "BracketRight",
  "\\": "Backslash",
  "|": "Backslash",
  "-": "Minus",
  _: "Minus",
  "=": "Equal",
  "+": "Equal",
  "`": "Backquote",
  "~": "Backquote",
};

// Object.hasOwn is newer than the oldest web view we run in.
export function hasOwn(table: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// A stored code, an event's code or an event's key as a code name; null when
// the key cannot be used.
export function normalizeKeyName(raw: string): string | null {
  if (raw === "") return null;
  if (raw === " ") return "Space";
  const text = raw.trim();
  if (text === "") return null;
  // Own keys only: "constructor" or "toString" must not find Object's members.
  const lower = text.toLowerCase();
  if (hasOwn(ALIASES, lower)) return ALIASES[lower] as string;
  if (hasOwn(PUNCTUATION, text)) return PUNCTUATION[text] as string;
  if (/^[a-zA-Z]$/.test(text)) return "Key" + text.toUpperCase();
  if (/^[0-9]$/.test(text)) return "Digit" + text;
  let m = /^key([a-zA-Z])$/i.exec(text);
  if (m?.[1]) return "Key" + m[1].toUpperCase();
  m = /^digit([0-9])$/i.exec(text);
  if (m?.[1]) return "Digit" + m[1];
  if (/^f([1-9]|1[0-9]|2[0-4])$/i.test(text)) return text.toUpperCase();
  if (lower === "dead" || lower === "unidentified") return null;
  return text;
}

// A stored binding, or null when it cannot be read.
export function readStoredBinding(value: unknown): Binding | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.code !== "string") return null;
  for (const key of ["mod", "shift", "alt"] as const) {
    if (key in record && typeof record[key] !== "boolean") return null;
  }
  const code = normalizeKeyName(record.code);
  if (code === null) return null;
  return binding(code, {
    mod: record.mod === true,
    shift: record.shift === true,
    alt: record.alt === true,
  });
}

// Each action read by itself: an unreadable or missing one takes its default.
export function normalizeBindings(value: unknown): ShortcutBindings {
  const out = defaultBindings();
  if (typeof value !== "object" || value === null || Array.isArray(value)) return out;
  const record = value as Record<string, unknown>;
  for (const action of SHORTCUT_ACTIONS) {
    const read = readStoredBinding(record[action.id]);
    if (read) out[action.id] = read;
  }
  return out;
}
