import { beforeEach, describe, expect, it } from "vitest";
import { initialFocusTarget, trapTab } from "./modalFocus";

// jsdom lays nothing out; treat everything not marked hidden as rendered.
const rendered = (el: Element) => !el.hasAttribute("data-test-hidden");

describe("modal focus", () => {
  let dialog: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = `<div role="dialog" tabindex="-1" id="d">
      <button data-modal-initial-focus id="close">x</button>
      <input id="name" />
      <button disabled id="off">off</button>
      <button id="create">Create</button>
      <button data-test-hidden id="hidden">h</button>
    </div>`;
    dialog = document.getElementById("d")!;
  });

  it("prefers marked, then autofocus, then the close button", () => {
    expect(initialFocusTarget(dialog, rendered).id).toBe("close");
    document.getElementById("name")!.setAttribute("autofocus", "");
    expect(initialFocusTarget(dialog, rendered).id).toBe("name");
    document.getElementById("create")!.setAttribute("data-modal-preferred-focus", "");
    expect(initialFocusTarget(dialog, rendered).id).toBe("create");
  });

  it("wraps Tab at both ends, skipping disabled and unrendered elements", () => {
    document.getElementById("create")!.focus();
    expect(trapTab(dialog, false, document.activeElement, rendered)).toBe(true);
    expect(document.activeElement?.id).toBe("close");
    expect(trapTab(dialog, true, document.activeElement, rendered)).toBe(true);
    expect(document.activeElement?.id).toBe("create");
    document.getElementById("name")!.focus();
    expect(trapTab(dialog, false, document.activeElement, rendered)).toBe(false);
  });

  it("falls back to the dialog itself when nothing can take focus", () => {
    dialog.innerHTML = "<p>text</p>";
    expect(initialFocusTarget(dialog, rendered)).toBe(dialog);
    expect(trapTab(dialog, false, document.body, rendered)).toBe(true);
    expect(document.activeElement).toBe(dialog);
  });
});
