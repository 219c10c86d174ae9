import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FilterBar } from "./FilterBar";
import type { SourceChoice } from "./filterModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Draft {
  color: { hex: string; tolerance: number } | null;
  tags: string[];
  mimeTypes: string[];
  orientation: string;
}

const empty: Draft = { color: null, tags: [], mimeTypes: [], orientation: "all" };
const manyTags = Array.from({ length: 20 }, (_, i) => `tag-${String(i + 1).padStart(2, "0")}`);

describe("filter bar", () => {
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

  function render(draft: Draft, knownTags: string[], source: SourceChoice = "all") {
    const ops = { applyFilter: vi.fn(), changeSourceFilter: vi.fn(), clearFilters: vi.fn() };
    act(() =>
      root.render(<FilterBar<Draft> draft={draft} sourceChoice={source} knownTags={knownTags} total={12345} {...ops} />),
    );
    return ops;
  }
  const pill = (key: string) => host.querySelector<HTMLButtonElement>(`[data-v7-filter="${key}"]`)!;
  const menu = (name: string) => host.querySelector(`[role="menu"][aria-label="${name}"]`);
  const click = (el: Element) => act(() => (el as HTMLElement).click());
  const entry = (label: string) =>
    [...host.querySelectorAll<HTMLElement>('[role^="menuitem"], .menu-action')].find((e) => e.textContent === label)!;

  it("lists the first 16 tags, counts a chosen tag beyond them, and clears the chosen ones", () => {
    const ops = render({ ...empty, tags: ["tag-18"] }, manyTags);
    expect(pill("tags").getAttribute("aria-pressed")).toBe("true");
    expect(pill("tags").querySelector(".pill-count")?.textContent).toBe("1");
    expect(pill("all").getAttribute("aria-pressed")).toBe("false");
    click(pill("tags"));
    const tags = menu("Filter Frames by tags")!;
    expect(pill("tags").getAttribute("aria-controls")).toBe(tags.id);
    const items = [...tags.querySelectorAll('[role="menuitemcheckbox"]')];
    expect(items.map((i) => i.textContent)).toEqual(manyTags.slice(0, 16));
    expect(items.every((i) => i.getAttribute("aria-checked") === "false")).toBe(true);
    click(entry("tag-02"));
    expect(ops.applyFilter).toHaveBeenLastCalledWith({ ...empty, tags: ["tag-18", "tag-02"] });
    click(entry("Clear selected tags"));
    expect(ops.applyFilter).toHaveBeenLastCalledWith({ ...empty, tags: [] });
    expect(host.querySelector(".result-count")?.textContent).toBe("12,345 results");
  });

  it("tells how to get tags when there are none, without a clear button", () => {
    render(empty, []);
    click(pill("tags"));
    expect(menu("Filter Frames by tags")?.textContent).toContain("Add tags to Frames to filter them here.");
    expect(host.querySelector(".menu-action")).toBeNull();
    expect(pill("tags").querySelector(".pill-count")).toBeNull();
  });

  it("keeps one popover open at a time and closes it as each control says", () => {
    const ops = render({ ...empty, mimeTypes: ["image/png", "image/gif"] }, manyTags, "local");
    click(pill("source"));
    click(pill("nibbet"));
    expect(menu("Filter Frames by source")).toBeNull();
    const props = menu("Filter Frames by image properties")!;
    expect(pill("nibbet").getAttribute("aria-expanded")).toBe("true");
    // Two types held: "Any format" is the checked one.
    expect(entry("Any format").getAttribute("aria-checked")).toBe("true");
    click(entry("Portrait"));
    expect(ops.applyFilter).toHaveBeenLastCalledWith({ ...empty, mimeTypes: ["image/png", "image/gif"], orientation: "portrait" });
    expect(props.isConnected).toBe(true);
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(menu("Filter Frames by image properties")).toBeNull();

    click(pill("source"));
    expect(entry("Local files").getAttribute("aria-checked")).toBe("true");
    act(() => {
      document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    expect(menu("Filter Frames by source")).toBeNull();
    click(pill("source"));
    click(entry("From the web"));
    expect(ops.changeSourceFilter).toHaveBeenCalledWith("source");
    expect(menu("Filter Frames by source")).toBeNull();

    click(pill("tags"));
    click(pill("all"));
    expect(ops.clearFilters).toHaveBeenCalledTimes(1);
    expect(menu("Filter Frames by tags")).toBeNull();
  });
});
