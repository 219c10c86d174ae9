import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Gallery } from "./Gallery";
import { ImageServicesContext, type ImageServices } from "./services";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const items = Array.from({ length: 7 }, (_, i) => ({ id: `n${i}`, title: i === 3 ? "  " : `Item ${i}` }));
const noop = () => undefined;

describe("gallery", () => {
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

  function render(width: number, layout: string, list = items, selected: string[] = []) {
    Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
    act(() =>
      root.render(
        <Gallery
          items={list}
          folderNameOf={() => "Vault"}
          density="comfortable"
          layout={layout}
          resultCount={1234}
          selectedIds={selected}
          onOpen={noop}
          onToggle={noop}
        />,
      ),
    );
  }
  const order = () => [...host.querySelectorAll(".nibbet-card")].map((c) => c.getAttribute("data-nibbet-id"));

  it("stands masonry columns side by side, column after column in document order", () => {
    render(1400, "masonry");
    expect(host.querySelectorAll(".gallery-column").length).toBe(5);
    expect(order()).toEqual(["n0", "n5", "n1", "n6", "n2", "n3", "n4"]);
    const list = host.querySelector('[role="list"]')!;
    expect(list.getAttribute("aria-label")).toBe("1,234 Frames");
    expect(list.getAttribute("data-density")).toBe("comfortable");
    expect((host.querySelector('[data-nibbet-id="n5"]') as HTMLElement).style.height).toBe("195px");
  });

  it("flows the dealt cards through CSS columns at 1080 px and keeps list order in grid", () => {
    render(1080, "masonry");
    expect(host.querySelectorAll(".gallery-column").length).toBe(0);
    expect(order()).toEqual(["n0", "n4", "n1", "n5", "n2", "n6", "n3"]);
    render(1400, "grid");
    expect(order()).toEqual(items.map((i) => i.id));
    expect(host.querySelector(".gallery")!.getAttribute("data-layout")).toBe("grid");
  });

  it("labels cards with title and folder and marks the selected one", () => {
    render(1400, "list", items, ["n3"]);
    const card = host.querySelector('[data-nibbet-id="n3"]')!;
    expect(card.getAttribute("aria-label")).toBe("Untitled Frame in Vault");
    expect(card.getAttribute("data-selected")).toBe("true");
    expect(card.querySelector("button")!.getAttribute("aria-label")).toBe(
      "Selected: Untitled Frame, Vault. Click to preview; Shift-click to deselect.",
    );
    expect(host.querySelector(".gallery")!.getAttribute("data-layout")).toBe("masonry");
  });

  it("names a single result in the singular", () => {
    Object.defineProperty(window, "innerWidth", { value: 1400, configurable: true });
    act(() =>
      root.render(
        <Gallery items={items.slice(0, 1)} folderNameOf={() => "Vault"} density="large" layout="grid" selectedIds={[]} onOpen={noop} onToggle={noop} />,
      ),
    );
    expect(host.querySelector('[role="list"]')!.getAttribute("aria-label")).toBe("1 Frame");
  });

  // Every card render asks for its picture's sources once, so the calls count
  // card renders: an appended page or one changed selection must render only
  // the cards it touches, in every layout.
  it.each([
    ["masonry", 1400],
    ["masonry", 1080],
    ["grid", 1400],
  ])("renders only the touched cards in %s at %i px", (layout, width) => {
    const rendered: string[] = [];
    const services: ImageServices = {
      sourcesFor: (item) => {
        rendered.push(item.id);
        return [];
      },
    };
    const many = Array.from({ length: 40 }, (_, i) => ({ id: `m${i}`, title: `Item ${i}` }));
    const show = (list: typeof many, selected: string[] = []) => {
      Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
      act(() =>
        root.render(
          <ImageServicesContext.Provider value={services}>
            <Gallery
              items={list}
              folderNameOf={() => "Vault"}
              density="comfortable"
              layout={layout}
              selectedIds={selected}
              onOpen={noop}
              onToggle={noop}
            />
          </ImageServicesContext.Provider>,
        ),
      );
    };
    show(many.slice(0, 30));
    expect(rendered.length).toBe(30);
    rendered.length = 0;
    show(many);
    expect(rendered.sort()).toEqual(many.slice(30).map((i) => i.id).sort());
    rendered.length = 0;
    show(many, ["m7"]);
    expect(rendered).toEqual(["m7"]);
  });

  // Laid out by hand: jsdom has no layout. A canvas as high as the window
  // (768 px) scrolled by `scrolled`, over a gallery `width` px wide at its top.
  it("puts only the cards near the viewport into the page; scrolling and resizing render only the cards that come in", () => {
    let scrolled = 0;
    let width = 1000;
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("gallery") ? width : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.scroller ? 768 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains("gallery") ? -scrolled : 0;
      return { top, left: 0, right: width, bottom: top + 768, width, height: 768, x: 0, y: top, toJSON: () => null } as DOMRect;
    });
    try {
      const rendered: string[] = [];
      const services: ImageServices = {
        sourcesFor: (item) => {
          rendered.push(item.id);
          return [];
        },
      };
      const many = Array.from({ length: 200 }, (_, i) => ({ id: `w${i}`, title: `Item ${i}` }));
      Object.defineProperty(window, "innerWidth", { value: 1400, configurable: true });
      Object.defineProperty(window, "innerHeight", { value: 768, configurable: true });
      act(() =>
        root.render(
          <ImageServicesContext.Provider value={services}>
            <div data-scroller="true" style={{ overflowY: "auto" }}>
              <Gallery items={many} folderNameOf={() => "Vault"} density="comfortable" layout="masonry" selectedIds={[]} onOpen={noop} onToggle={noop} />
            </div>
          </ImageServicesContext.Provider>,
        ),
      );
      const inPage = () => new Set(order());
      const scroller = host.querySelector<HTMLElement>("[data-scroller]")!;
      // Column 0 from its top: 0, 297, 504, 756, 1053, 1260, 1512, 1809; a
      // viewport of overscan above and below 0..768 reaches down to 1536.
      const first = inPage();
      expect(["w0", "w30", "w35", "w199"].map((id) => first.has(id))).toEqual([true, true, false, false]);
      expect(new Set(rendered)).toEqual(first);

      const scrollTo = (y: number) => {
        scrolled = y;
        act(() => void scroller.dispatchEvent(new Event("scroll")));
      };
      rendered.length = 0;
      scrollTo(250);
      expect(rendered).toEqual([]);
      // Past half the overscan: the band moves to 432..2736.
      scrollTo(1200);
      const second = inPage();
      expect(["w0", "w5", "w35"].map((id) => second.has(id))).toEqual([false, true, true]);
      expect(rendered.sort()).toEqual([...second].filter((id) => !first.has(id)).sort());

      rendered.length = 0;
      width = 900;
      act(() => void window.dispatchEvent(new Event("resize")));
      expect(rendered).toEqual([]);
      expect(inPage()).toEqual(second);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("shows the empty state without items", () => {
    render(1400, "masonry", []);
    expect(host.textContent).toContain("No Frames yet");
    expect(host.textContent).toContain("Import an image or save one from Capture Mode.");
  });
});
