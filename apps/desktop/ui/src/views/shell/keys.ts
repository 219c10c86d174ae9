// The little of the shortcut bindings the shell needs itself: the search
// field's hint and matching the close-overlay key.
import { normalizeKeyName, type Binding } from "../../state/bindings";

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

export function bindingDisplay(b: Binding): string {
  const parts: string[] = [];
  if (b.mod) parts.push("⌘");
  if (b.shift) parts.push("⇧");
  if (b.alt) parts.push("⌥");
  parts.push(keyLabel(b.code));
  return parts.join(" ");
}

export interface KeyEventLike {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
  isComposing: boolean;
}

export function eventBinding(e: KeyEventLike): Binding | null {
  if (e.repeat || e.isComposing || (e.metaKey && e.ctrlKey)) return null;
  const code = normalizeKeyName(e.code) ?? normalizeKeyName(e.key);
  if (!code) return null;
  return { code, mod: e.metaKey || e.ctrlKey, shift: e.shiftKey, alt: e.altKey };
}

export function eventMatches(e: KeyEventLike, b: Binding | null | undefined): boolean {
  const got = eventBinding(e);
  return !!got && !!b && got.code === b.code && got.mod === b.mod && got.shift === b.shift && got.alt === b.alt;
}
