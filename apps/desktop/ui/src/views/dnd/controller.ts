// The pointer drag-and-drop controller shared by the sidebar and the gallery
// canvases. It owns the press, the threshold, the ghost and the drop target;
// what a drop means is left to its owner.

import type { DragPayload } from "./model";

export const DRAG_THRESHOLD = 5;
const GHOST_OFFSET = 12;
const CLICK_SWALLOW_MS = 500;

export interface DragOwner {
  /** The payload for a press on this element, or null when it cannot be dragged. */
  payloadFor(target: Element): DragPayload | null;
  /** The hovered drop target changed (null: none). */
  onTargetChange(target: string | null): void;
  onDrop(payload: DragPayload, target: string): void;
}

interface Tracking {
  pointerId: number;
  startX: number;
  startY: number;
  payload: DragPayload;
  dragging: boolean;
  target: string | null;
  ghost: HTMLElement | null;
  marked: Element[];
}

const IMAGE_ICON =
  '<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect width="18" height="18" x="3" y="3" rx="2" ry="2"/><circle cx="9" cy="9" r="2"/><path d="m21 15-3.086-3.086a2 2 0 0 0-2.828 0L6 21"/></svg>';

export class DragController {
  private tracking: Tracking | null = null;
  private swallowTimer: ReturnType<typeof setTimeout> | null = null;
  private swallowListener: ((e: Event) => void) | null = null;

  constructor(
    private owner: DragOwner,
    private doc: Document = document,
  ) {}

  setOwner(owner: DragOwner): void {
    this.owner = owner;
  }

  get active(): boolean {
    return !!this.tracking?.dragging;
  }

  /** Offer a pointer press; true when the controller takes it. */
  pointerDown(e: PointerEvent | { button: number; isPrimary: boolean; pointerId: number; clientX: number; clientY: number; target: EventTarget | null }): boolean {
    if (this.tracking || e.button !== 0 || !e.isPrimary) return false;
    if (!(e.target instanceof Element)) return false;
    const payload = this.owner.payloadFor(e.target);
    if (!payload) return false;
    this.tracking = {
      pointerId: e.pointerId,
      startX: e.clientX,
      startY: e.clientY,
      payload,
      dragging: false,
      target: null,
      ghost: null,
      marked: [],
    };
    const win = this.win();
    win.addEventListener("pointermove", this.onMove, { passive: false });
    win.addEventListener("pointerup", this.onUp);
    win.addEventListener("pointercancel", this.onCancel);
    win.addEventListener("keydown", this.onKey, true);
    return true;
  }

  dispose(): void {
    this.finish();
    this.clearSwallow();
  }

  private win(): Window {
    return this.doc.defaultView ?? window;
  }

  private onMove = (e: PointerEvent) => {
    const t = this.tracking;
    if (!t || e.pointerId !== t.pointerId) return;
    if (!t.dragging) {
      if (Math.hypot(e.clientX - t.startX, e.clientY - t.startY) < DRAG_THRESHOLD) return;
      this.start(t);
    }
    e.preventDefault();
    this.moveGhost(t, e.clientX, e.clientY);
    const under = this.doc.elementFromPoint(e.clientX, e.clientY);
    const targetEl = under?.closest("[data-drop-target]");
    const target = targetEl?.getAttribute("data-drop-target") ?? null;
    if (target !== t.target) {
      t.target = target;
      this.owner.onTargetChange(target);
    }
  };

  private onUp = (e: PointerEvent) => {
    const t = this.tracking;
    if (!t || e.pointerId !== t.pointerId) return;
    const { dragging, target, payload } = t;
    if (dragging) {
      e.preventDefault();
      e.stopPropagation();
      this.swallowNextClick();
    }
    this.finish();
    if (dragging && target) this.owner.onDrop(payload, target);
  };

  private onCancel = (e: PointerEvent) => {
    if (this.tracking && e.pointerId === this.tracking.pointerId) this.finish();
  };

  private onKey = (e: KeyboardEvent) => {
    if (!this.tracking || e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    this.finish();
  };

  private start(t: Tracking) {
    t.dragging = true;
    const p = t.payload;
    t.marked =
      p.kind === "nibbets"
        ? [...this.doc.querySelectorAll(".nibbet-card[data-nibbet-id]")].filter((el) =>
            p.ids.includes(el.getAttribute("data-nibbet-id") ?? ""),
          )
        : [...this.doc.querySelectorAll("[data-frame-drag-id]")].filter(
            (el) => el.getAttribute("data-frame-drag-id") === p.id,
          );
    for (const el of t.marked) el.setAttribute("data-dragging", "true");
    this.doc.body.setAttribute("data-drag-active", "true");
    t.ghost = this.makeGhost(p);
    this.doc.body.appendChild(t.ghost);
  }

  private makeGhost(p: DragPayload): HTMLElement {
    const ghost = this.doc.createElement("div");
    ghost.className = "drag-ghost";
    ghost.setAttribute("aria-hidden", "true");
    const stack = this.doc.createElement("div");
    stack.className = "drag-ghost-stack";
    if (p.imageUrls.length === 0) {
      const icon = this.doc.createElement("div");
      icon.className = "drag-ghost-placeholder";
      icon.innerHTML = IMAGE_ICON;
      stack.appendChild(icon);
    }
    p.imageUrls.slice(0, 3).forEach((url, i) => {
      const img = this.doc.createElement("img");
      img.src = url;
      img.alt = "";
      img.draggable = false;
      img.style.setProperty("--ghost-index", String(i));
      stack.appendChild(img);
    });
    ghost.appendChild(stack);
    const label = this.doc.createElement("span");
    label.className = "drag-ghost-label";
    label.textContent = p.label;
    ghost.appendChild(label);
    if (p.kind === "nibbets" && p.ids.length > 1) {
      const badge = this.doc.createElement("span");
      badge.className = "drag-ghost-badge";
      badge.textContent = p.ids.length.toLocaleString();
      ghost.appendChild(badge);
    }
    return ghost;
  }

  private moveGhost(t: Tracking, x: number, y: number) {
    if (t.ghost) t.ghost.style.transform = `translate(${x + GHOST_OFFSET}px, ${y + GHOST_OFFSET}px)`;
  }

  private finish() {
    const t = this.tracking;
    if (!t) return;
    this.tracking = null;
    const win = this.win();
    win.removeEventListener("pointermove", this.onMove);
    win.removeEventListener("pointerup", this.onUp);
    win.removeEventListener("pointercancel", this.onCancel);
    win.removeEventListener("keydown", this.onKey, true);
    t.ghost?.remove();
    for (const el of t.marked) el.removeAttribute("data-dragging");
    this.doc.body.removeAttribute("data-drag-active");
    if (t.target !== null) this.owner.onTargetChange(null);
  }

  // The click that follows the release of a drag must not open or select anything.
  private swallowNextClick() {
    this.clearSwallow();
    const win = this.win();
    this.swallowListener = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
      this.clearSwallow();
    };
    win.addEventListener("click", this.swallowListener, true);
    this.swallowTimer = setTimeout(() => this.clearSwallow(), CLICK_SWALLOW_MS);
  }

  private clearSwallow() {
    if (this.swallowListener) this.win().removeEventListener("click", this.swallowListener, true);
    this.swallowListener = null;
    if (this.swallowTimer) clearTimeout(this.swallowTimer);
    this.swallowTimer = null;
  }
}
