import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Sidebar, type SidebarProps } from "./Sidebar";
import type { FolderLike } from "./folderTree";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const folders: FolderLike[] = [
  { id: "top", parentId: null, name: "Posters", sortOrder: 0 },
  { id: "mid", parentId: "top", name: "Warm", sortOrder: 0 },
  { id: "leaf", parentId: "mid", name: "Deep", sortOrder: 0 },
];

describe("sidebar", () => {
  let host: HTMLDivElement;
  let root: Root;
  let props: SidebarProps<FolderLike>;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    props = {
      view: "home",
      selectedFrameId: null,
      folders,
      expandedIds: ["top", "mid"],
      totalOf: (f) => (f.id === "top" ? 1200 : 0),
      framesTotal: 0,
      trashCount: 3,
      armedTarget: null,
      trashState: "idle",
      onView: vi.fn(),
      onSelectFolder: vi.fn(),
      onToggleFolder: vi.fn(),
      onNewFolder: vi.fn(),
    };
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const render = (over: Partial<SidebarProps<FolderLike>> = {}) => act(() => root.render(<Sidebar {...props} {...over} />));
  const row = (id: string) => host.querySelector<HTMLElement>(`.tree-row[data-frame-drag-id="${id}"]`)!;

  // The indent of a nested row is part of the row: a press there selects like one on the name.
  it.each([
    ["the row's own indent", (id: string) => row(id), "select"],
    ["the name", (id: string) => row(id).querySelector<HTMLElement>(".tree-name")!, "select"],
    ["the count", (id: string) => row(id).querySelector<HTMLElement>(".tree-count")!, "select"],
    ["the chevron", (id: string) => row(id).querySelector<HTMLElement>(".tree-chevron")!, "toggle"],
  ] as const)("a click on %s of a nested row", (_, pick, expected) => {
    render();
    act(() => pick("mid").click());
    expect(props.onSelectFolder).toHaveBeenCalledTimes(expected === "select" ? 1 : 0);
    expect(props.onToggleFolder).toHaveBeenCalledTimes(expected === "toggle" ? 1 : 0);
    if (expected === "select") expect(props.onSelectFolder).toHaveBeenCalledWith("mid");
    else expect(props.onToggleFolder).toHaveBeenCalledWith("mid");
  });

  it("indents by depth, shows every subtree total and only the counts of the primary rows above 0", () => {
    render();
    expect(["top", "mid", "leaf"].map((id) => row(id).style.paddingLeft)).toEqual(["8px", "26px", "44px"]);
    expect(["top", "mid", "leaf"].map((id) => row(id).querySelector(".tree-count")?.textContent)).toEqual(["1,200", "0", "0"]);
    expect(row("leaf").querySelector(".tree-chevron")).toBeNull();
    const counts = [...host.querySelectorAll(".nav-row")].map((b) => b.querySelector(".nav-count")?.textContent ?? null);
    expect(counts).toEqual([null, null, "3", null]);
  });

  it("marks the current view, keeps Your Vault current with a folder, and hides the tree outside home and frames", () => {
    render({ selectedFrameId: "mid" });
    expect(host.querySelector('.nav-row[aria-current="page"]')?.textContent).toBe("Your Vault");
    expect(row("mid").getAttribute("data-active")).toBe("true");
    render({ view: "trash" });
    expect(host.querySelector('.nav-row[aria-current="page"]')?.textContent).toContain("Trash");
    expect(host.querySelector(".folder-tree")).toBeNull();
  });

  it("arms only the hovered drop target and shows the Trash row's own state", () => {
    render({ armedTarget: "frame-tree:mid", trashState: "success" });
    const states = [...host.querySelectorAll("[data-drop-target]")].map(
      (el) => `${el.getAttribute("data-drop-target")}=${el.getAttribute("data-drop-state")}`,
    );
    expect(states).toEqual(["frame-root=idle", "trash=success", "frame-tree:top=idle", "frame-tree:mid=armed", "frame-tree:leaf=idle"]);
  });
});
