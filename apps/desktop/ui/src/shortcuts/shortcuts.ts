// The keyboard shortcuts: how key events turn into bindings, the rules that
// refuse unusable or clashing bindings, the recorder's step and how a binding
// is shown.

import {
  binding as makeBinding,
  defaultBindings,
  hasOwn,
  normalizeBindings,
  normalizeKeyName,
  readStoredBinding,
  SHORTCUT_ACTIONS,
  type Binding,
  type ShortcutAction,
  type ShortcutActionId,
  type ShortcutBindings,
  type ShortcutScope,
} from "../state/bindings";

// The record, the action table, key names and reading stored bindings live
// with the preferences, which check what they read back.
export { normalizeKeyName, readStoredBinding, SHORTCUT_ACTIONS };
export type { ShortcutAction, ShortcutActionId, ShortcutScope };
export type ShortcutBinding = Binding;
export type ShortcutMap = ShortcutBindings;
export const defaultShortcuts = defaultBindings;
export const readShortcuts = normalizeBindings;

const binding = (code: string, mod = false, shift = false, alt = false): ShortcutBinding =>
  makeBinding(code, { mod, shift, alt });

export function shortcutAction(id: ShortcutActionId): ShortcutAction {
  // The table holds every id, so the lookup cannot miss.
  return SHORTCUT_ACTIONS.find((a) => a.id === id) as ShortcutAction;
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
  return hasOwn(KEY_LABELS, code) ? (KEY_LABELS[code] as string) : code;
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
