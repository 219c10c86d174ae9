import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppStore } from "../../state/store";
import { makeOwner } from "./DragProvider";
import { changeView, setErrorNotice } from "../../state/actions";
import { selectLibrary } from "../../state/derive";

// The drag owner over the sample library of the browser preview (no bridge).
describe("drag owner on the sample library", () => {
  let store: AppStore;
  let armed: ReturnType<typeof vi.fn>;
  const owner = () => makeOwner(store, (item) => item.thumbnailPath ?? undefined, armed);
  const folderOf = (id: string) => selectLibrary(store.state).visibleItems.find((i) => i.id === id)?.frameId;
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  beforeEach(() => {
    localStorage.clear();
    store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
    armed = vi.fn();
    document.body.innerHTML = `
      <div class="tree-row" data-frame-drag-id="demo-frame-motion" data-drop-target="frame-tree:demo-frame-motion">
        <button class="tree-chevron" data-no-frame-drag>›</button><button class="tree-row-button">Motion</button>
      </div>
      <article class="nibbet-card" data-nibbet-id="demo-nibbet-01"><button id="card">Prism</button></article>`;
  });

  it("drops a selection of sample items on a folder row by moving them all there", async () => {
    const ids = ["demo-nibbet-01", "demo-nibbet-04"];
    setErrorNotice(store, "an earlier failure");
    owner().onDrop({ kind: "nibbets", ids, imageUrls: [], label: "2 Frames" }, "frame-tree:demo-frame-motion");
    await settle();
    expect(ids.map(folderOf)).toEqual(["demo-frame-motion", "demo-frame-motion"]);
    expect(store.state.errorNotice).toBeNull();
  });

  it("leaves sample items where they are when dropped on Your Vault", async () => {
    owner().onDrop({ kind: "nibbets", ids: ["demo-nibbet-01"], imageUrls: [], label: "1 Frame" }, "frame-root");
    await settle();
    expect(folderOf("demo-nibbet-01")).toBe("demo-frame-backgrounds");
    expect(store.state.errorNotice).toBeNull();
  });

  it("picks up cards in the library views only, and no sample folder at all", () => {
    const o = owner();
    const card = document.getElementById("card")!;
    expect(o.payloadFor(card)).toMatchObject({ kind: "nibbets", ids: ["demo-nibbet-01"], label: "1 Frame" });
    expect(o.payloadFor(card)?.imageUrls).toEqual(["/demo-raster/nibbet-01.png"]);
    expect(o.payloadFor(document.querySelector(".tree-row-button")!)).toBeNull();
    expect(o.payloadFor(document.querySelector(".tree-chevron")!)).toBeNull();
    changeView(store, "trash");
    expect(o.payloadFor(card)).toBeNull();
  });
});
