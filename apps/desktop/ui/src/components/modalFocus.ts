// Focus rules of the modal dialog: where focus starts and how Tab stays inside.

export const FOCUSABLE_SELECTOR = [
  "[autofocus]",
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

export type RenderedTest = (el: Element) => boolean;

/** An element is rendered when it has a layout box. */
export const hasLayoutBox: RenderedTest = (el) => el.getClientRects().length > 0;

export function focusableIn(root: Element, rendered: RenderedTest = hasLayoutBox): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)].filter(rendered);
}

export function initialFocusTarget(dialog: HTMLElement, rendered: RenderedTest = hasLayoutBox): HTMLElement {
  const pick = (selector: string) => dialog.querySelector<HTMLElement>(selector);
  return (
    pick("[data-modal-preferred-focus]") ??
    pick("[autofocus]") ??
    pick("[data-modal-initial-focus]") ??
    focusableIn(dialog, rendered)[0] ??
    dialog
  );
}

/** Handles Tab inside the dialog; returns true when it moved focus itself. */
export function trapTab(
  dialog: HTMLElement,
  shiftKey: boolean,
  active: Element | null,
  rendered: RenderedTest = hasLayoutBox,
): boolean {
  const items = focusableIn(dialog, rendered);
  if (items.length === 0) {
    dialog.focus();
    return true;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  if (shiftKey && (active === first || !dialog.contains(active))) {
    last.focus();
    return true;
  }
  if (!shiftKey && (active === last || !dialog.contains(active))) {
    first.focus();
    return true;
  }
  return false;
}
