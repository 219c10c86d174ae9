import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DragController, type DragOwner } from "./controller";
import { cardPayload } from "./model";

function pointer(type: string, x: number, y: number, extra: Partial<PointerEventInit> = {}) {
  const e = new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, button: 0 });
  Object.assign(e, { pointerId: 1, isPrimary: true, ...extra });
  return e as unknown as PointerEvent;
}

describe("drag controller", () => {
  let card: HTMLElement;
  let row: HTMLElement;
  let owner: DragOwner & { onDrop: ReturnType<typeof vi.fn>; onTargetChange: ReturnType<typeof vi.fn> };
  let ctl: DragController;
  let under: Element | null;

  beforeEach(() => {
    document.body.innerHTML = `
      <article class="nibbet-card" data-nibbet-id="n1"><button id="open">open</button></article>
      <article class="nibbet-card" data-nibbet-id="n2"></article>
      <div data-drop-target="frame-tree:f1" id="row"><span id="inside">Posters</span></div>`;
    card = document.querySelector("#open")!;
    row = document.querySelector("#inside")!;
    under = null;
    document.elementFromPoint = () => under;
    owner = {
      payloadFor: (el) => {
        const c = el.closest(".nibbet-card");
        return c ? cardPayload(c.getAttribute("data-nibbet-id")!, ["n1", "n2"], () => undefined) : null;
      },
      onTargetChange: vi.fn(),
      onDrop: vi.fn(),
    };
    ctl = new DragController(owner);
  });
  afterEach(() => ctl.dispose());

  const press = (x = 10, y = 10) => ctl.pointerDown({ button: 0, isPrimary: true, pointerId: 1, clientX: x, clientY: y, target: card });

  it("a 4 px wiggle stays a click; the click reaches the card", () => {
    const clicked = vi.fn();
    card.addEventListener("click", clicked);
    expect(press()).toBe(true);
    window.dispatchEvent(pointer("pointermove", 13, 12)); // 3.6 px
    expect(document.body.hasAttribute("data-drag-active")).toBe(false);
    window.dispatchEvent(pointer("pointerup", 13, 12));
    card.click();
    expect(clicked).toHaveBeenCalledTimes(1);
    expect(owner.onDrop).not.toHaveBeenCalled();
  });

  it("at 5 px marks the dragged cards, arms the hovered target, drops and swallows the next click", () => {
    press();
    under = row;
    window.dispatchEvent(pointer("pointermove", 13, 14)); // exactly 5 px
    expect(document.body.getAttribute("data-drag-active")).toBe("true");
    expect([...document.querySelectorAll("[data-dragging='true']")].length).toBe(2);
    expect(document.querySelector(".drag-ghost-badge")?.textContent).toBe("2");
    expect(owner.onTargetChange).toHaveBeenLastCalledWith("frame-tree:f1");
    window.dispatchEvent(pointer("pointerup", 13, 14));
    expect(owner.onDrop).toHaveBeenCalledWith(expect.objectContaining({ ids: ["n1", "n2"] }), "frame-tree:f1");
    expect(owner.onTargetChange).toHaveBeenLastCalledWith(null);
    expect(document.querySelector(".drag-ghost")).toBeNull();
    expect(document.querySelectorAll("[data-dragging]").length).toBe(0);
    const clicked = vi.fn();
    card.addEventListener("click", clicked);
    card.click();
    expect(clicked).not.toHaveBeenCalled();
    card.click();
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  it("Escape during a drag ends it without a drop and clears every mark", () => {
    press();
    under = row;
    window.dispatchEvent(pointer("pointermove", 40, 40));
    const esc = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    window.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(true);
    window.dispatchEvent(pointer("pointerup", 40, 40));
    expect(owner.onDrop).not.toHaveBeenCalled();
    expect(owner.onTargetChange).toHaveBeenLastCalledWith(null);
    expect(document.body.hasAttribute("data-drag-active")).toBe(false);
  });

  it("takes no press without a payload, off the primary button, or from another pointer", () => {
    expect(ctl.pointerDown({ button: 0, isPrimary: true, pointerId: 1, clientX: 0, clientY: 0, target: row })).toBe(false);
    expect(ctl.pointerDown({ button: 2, isPrimary: true, pointerId: 1, clientX: 0, clientY: 0, target: card })).toBe(false);
    press();
    window.dispatchEvent(pointer("pointermove", 80, 80, { pointerId: 7 } as Partial<PointerEventInit>));
    expect(ctl.active).toBe(false);
  });
});
