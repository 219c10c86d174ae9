// The keyboard shortcuts: the binding record, how key events turn into one,
// the four rebindable actions, the rules that refuse unusable or clashing
// bindings, and how a binding is shown.

export interface ShortcutBinding {
  readonly code: string;
  readonly mod: boolean;
  readonly shift: boolean;
  readonly alt: boolean;
}

export type ShortcutActionId = "search" | "importFrames" | "quickPreview" | "closeOverlay";
export type ShortcutScope = "global" | "library" | "overlay";
export type ShortcutMap = Record<ShortcutActionId, ShortcutBinding>;

export interface ShortcutAction {
  readonly id: ShortcutActionId;
  readonly label: string;
  readonly description: string;
  readonly scope: ShortcutScope;
  readonly defaultBinding: ShortcutBinding;
}

const binding = (code: string, mod = false, shift = false, alt = false): ShortcutBinding => ({
  code,
  mod,
  shift,
  alt,
});

export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  {
    id: "search",
    label: "Search Frames, Nibbets, tags",
    description: "Focus the global search field.",
    scope: "global",
    defaultBinding: binding("KeyK", true),
  },
  {
    id: "importFrames",
    label: "Import Frames",
    description: "Open the image import picker.",
    scope: "global",
    defaultBinding: binding("KeyI", true),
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
];

export function shortcutAction(id: ShortcutActionId): ShortcutAction {
  // The table holds every id, so the lookup cannot miss.
  return SHORTCUT_ACTIONS.find((a) => a.id === id) as ShortcutAction;
}

export function defaultShortcuts(): ShortcutMap {
  const out = {} as Record<ShortcutActionId, ShortcutBinding>;
  for (const a of SHORTCUT_ACTIONS) out[a.id] = a.defaultBinding;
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

// Turns a stored code, an event's `code` or an event's `key` into a key-code
// name; null when the text names no usable key.
export function normalizeKeyName(raw: string): string | null {
  if (raw === "") return null;
  if (raw === " ") return "Space";
  const text = raw.trim();
  if (text === "") return null;
  const lower = text.toLowerCase();
  const alias = ALIASES[lower];
  if (alias !== undefined) return alias;
  const punct = PUNCTUATION[text];
  if (punct !== undefined) return punct;
  if (/^[a-z]$/i.test(text)) return `Key${text.toUpperCase()}`;
  if (/^[0-9]$/.test(text)) return `Digit${text}`;
  if (/^key[a-z]$/i.test(text)) return `Key${text.slice(3).toUpperCase()}`;
  if (/^digit[0-9]$/i.test(text)) return `Digit${text.slice(5)}`;
  const f = /^f([1-9]|1[0-9]|2[0-4])$/i.exec(text);
  if (f) return `F${f[1]}`;
  if (lower === "dead" || lower === "unidentified") return null;
  return text;
}

// A stored binding is readable when it is an object with a text `code` that
// names a key and flags that, when present, are booleans.
export function readStoredBinding(value: unknown): ShortcutBinding | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.code !== "string") return null;
  for (const flag of ["mod", "shift", "alt"] as const) {
    if (flag in v && typeof v[flag] !== "boolean") return null;
  }
  const code = normalizeKeyName(v.code);
  if (code === null) return null;
  return binding(code, v.mod === true, v.shift === true, v.alt === true);
}

// Each action is read by itself: an unreadable or missing binding gives that
// action's default and leaves the others alone.
export function readShortcuts(value: unknown): ShortcutMap {
  const out = defaultShortcuts();
  if (typeof value !== "object" || value === null || Array.isArray(value)) return out;
  const v = value as Record<string, unknown>;
  for (const a of SHORTCUT_ACTIONS) {
    const b = readStoredBinding(v[a.id]);
    if (b) out[a.id] = b;
  }
  return out;
}

export interface KeyEventLike {
  readonly code?: string;
  readonly key?: string;
  readonly metaKey?: boolean;
  readonly ctrlKey?: boolean;
  readonly shiftKey?: boolean;
  readonly altKey?: boolean;
  readonly repeat?: boolean;
  readonly isComposing?: boolean;
}

export function bindingFromEvent(e: KeyEventLike): ShortcutBinding | null {
  if (e.repeat || e.isComposing) return null;
  // Command and Control together is never a binding: the two are one "Mod".
  if (e.metaKey && e.ctrlKey) return null;
  const code = normalizeKeyName(e.code ?? "") ?? normalizeKeyName(e.key ?? "");
  if (code === null) return null;
  return binding(code, !!(e.metaKey || e.ctrlKey), !!e.shiftKey, !!e.altKey);
}

export function bindingsEqual(a: ShortcutBinding, b: ShortcutBinding): boolean {
  return a.code === b.code && a.mod === b.mod && a.shift === b.shift && a.alt === b.alt;
}

export function eventMatches(e: KeyEventLike, b: ShortcutBinding | null | undefined): boolean {
  if (!b) return false;
  const got = bindingFromEvent(e);
  return got !== null && bindingsEqual(got, b);
}

export function bindingSignature(b: ShortcutBinding): string {
  const parts: string[] = [];
  if (b.mod) parts.push("Mod");
  if (b.shift) parts.push("Shift");
  if (b.alt) parts.push("Alt");
  parts.push(b.code);
  return parts.join("+");
}

export type ShortcutProblemCode =
  | "invalid-code"
  | "modifier-only"
  | "reserved-os"
  | "global-printable";

export interface ShortcutProblem {
  readonly code: ShortcutProblemCode;
  readonly message: string;
}

const PROBLEM_MESSAGES: Record<ShortcutProblemCode, string> = {
  "invalid-code": "Choose a supported key.",
  "modifier-only": "A modifier key cannot be used by itself.",
  "reserved-os": "This shortcut is reserved by the operating system.",
  "global-printable": "Global shortcuts need Mod or Alt so typing remains available.",
};

const MODIFIER_CODES = new Set([
  "AltLeft",
  "AltRight",
  "ControlLeft",
  "ControlRight",
  "MetaLeft",
  "MetaRight",
  "ShiftLeft",
  "ShiftRight",
]);
const RESERVED_WITH_MOD = new Set(["KeyH", "KeyM", "KeyQ", "KeyW", "Space", "Tab"]);
const PRINTABLE_PUNCTUATION = new Set([
  "Backquote",
  "Backslash",
  "BracketLeft",
  "BracketRight",
  "Comma",
  "Equal",
  "Minus",
  "Period",
  "Quote",
  "Semicolon",
  "Slash",
  "Space",
]);

function isPrintable(code: string): boolean {
  return /^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || PRINTABLE_PUNCTUATION.has(code);
}

function problem(code: ShortcutProblemCode): ShortcutProblem {
  return { code, message: PROBLEM_MESSAGES[code] };
}

// The first problem of a binding for an action, or null when it is usable.
export function validateBinding(actionId: ShortcutActionId, value: unknown): ShortcutProblem | null {
  const b = readStoredBinding(value);
  if (!b) return problem("invalid-code");
  if (MODIFIER_CODES.has(b.code)) return problem("modifier-only");
  if (
    (b.mod && RESERVED_WITH_MOD.has(b.code)) ||
    (b.alt && b.code === "Tab") ||
    (b.mod && b.alt && b.code === "Escape")
  ) {
    return problem("reserved-os");
  }
  if (shortcutAction(actionId).scope === "global" && isPrintable(b.code) && !b.mod && !b.alt) {
    return problem("global-printable");
  }
  return null;
}

export interface ShortcutConflict {
  readonly signature: string;
  readonly actions: ShortcutActionId[];
}

// Groups the actions by signature, in action order; unreadable bindings are
// skipped rather than reported here.
export function findConflicts(shortcuts: Partial<Record<ShortcutActionId, unknown>>): ShortcutConflict[] {
  const groups = new Map<string, ShortcutActionId[]>();
  for (const a of SHORTCUT_ACTIONS) {
    const b = readStoredBinding(shortcuts[a.id]);
    if (!b) continue;
    const sig = bindingSignature(b);
    const group = groups.get(sig);
    if (group) group.push(a.id);
    else groups.set(sig, [a.id]);
  }
  const out: ShortcutConflict[] = [];
  for (const [signature, actions] of groups) {
    if (actions.length > 1) out.push({ signature, actions });
  }
  return out;
}

const KEY_LABELS: Record<string, string> = {
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  Backquote: "`",
  Backslash: "\\",
  Backspace: "⌫",
  BracketLeft: "[",
  BracketRight: "]",
  Comma: ",",
  Delete: "Del",
  Enter: "Enter",
  Equal: "=",
  Escape: "Esc",
  Minus: "-",
  Period: ".",
  Quote: "'",
  Semicolon: ";",
  Slash: "/",
  Space: "Space",
  Tab: "Tab",
};

export function keyLabel(code: string): string {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return KEY_LABELS[code] ?? code;
}

export function formatBinding(b: ShortcutBinding): string {
  const parts: string[] = [];
  if (b.mod) parts.push("⌘");
  if (b.shift) parts.push("⇧");
  if (b.alt) parts.push("⌥");
  parts.push(keyLabel(b.code));
  return parts.join(" ");
}

export type RecordOutcome =
  | { readonly kind: "ignored" }
  | { readonly kind: "problem"; readonly message: string }
  | { readonly kind: "save"; readonly shortcuts: ShortcutMap };

// One key press on a recorder: ignored (no binding from the event), refused
// with the message to show (recording goes on), or the new bindings to store.
export function recordShortcut(
  actionId: ShortcutActionId,
  e: KeyEventLike,
  current: ShortcutMap,
): RecordOutcome {
  const b = bindingFromEvent(e);
  if (!b) return { kind: "ignored" };
  const p = validateBinding(actionId, b);
  if (p) return { kind: "problem", message: p.message };
  const next: ShortcutMap = { ...current, [actionId]: b };
  const clash = findConflicts(next).find((c) => c.actions.includes(actionId));
  if (clash) {
    const other = clash.actions.find((id) => id !== actionId);
    const label = other ? shortcutAction(other).label : "another action";
    return { kind: "problem", message: `Already used by ${label}.` };
  }
  return { kind: "save", shortcuts: next };
}

export function isDefaultBinding(actionId: ShortcutActionId, b: ShortcutBinding): boolean {
  return bindingSignature(b) === bindingSignature(shortcutAction(actionId).defaultBinding);
}
