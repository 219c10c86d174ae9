import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FolderNameModal } from "./FolderNameModal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("folder-name modal", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("titles by parent, keeps Create disabled for blank names, sends the trimmed name", async () => {
    const onCreate = vi.fn(async () => undefined);
    act(() => root.render(<FolderNameModal parentId="p1" onClose={() => undefined} onCreate={onCreate} />));
    expect(host.querySelector("h2")?.textContent).toBe("New nested Nibbet");
    const input = host.querySelector("input")!;
    const create = [...host.querySelectorAll("button")].find((b) => b.textContent === "Create")!;
    expect(input.maxLength).toBe(48);
    act(() => type(input, "   "));
    expect(create.disabled).toBe(true);
    act(() => type(input, "  Mood  "));
    expect(create.disabled).toBe(false);
    await act(async () => create.click());
    expect(onCreate).toHaveBeenCalledWith("p1", "Mood");
  });

  it("stays open with the typed name after a failure and can try again", async () => {
    const onCreate = vi.fn(async () => Promise.reject(new Error("name taken")));
    act(() => root.render(<FolderNameModal parentId={null} onClose={() => undefined} onCreate={onCreate} />));
    expect(host.querySelector("h2")?.textContent).toBe("New Nibbet");
    const input = host.querySelector("input")!;
    act(() => type(input, "Refs"));
    await act(async () => {
      input.form!.requestSubmit();
    });
    expect(onCreate).toHaveBeenCalledTimes(1);
    expect(host.querySelector("input")!.value).toBe("Refs");
    const create = [...host.querySelectorAll("button")].find((b) => b.textContent === "Create")!;
    expect(create.disabled).toBe(false);
  });
});
