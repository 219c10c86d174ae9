import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AssetImage } from "./AssetImage";
import { PicturePacerContext, type PicturePacer } from "./picturePacer";
import { ScrollMotionContext, scrollMotionTracker } from "./scrollMotion";
import { ImageServicesContext } from "./services";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("image element", () => {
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

  const render = (sources: { url: string; relativePath?: string }[], fallback: (p: string) => Promise<string | undefined>) =>
    act(() =>
      root.render(
        <ImageServicesContext.Provider value={{ sourcesFor: () => [], fallback }}>
          <AssetImage sources={sources} tone={3} alt="Poster" />
        </ImageServicesContext.Provider>,
      ),
    );
  const img = () => host.querySelector("img");
  const fail = async () => {
    await act(async () => {
      img()!.dispatchEvent(new Event("error"));
      await Promise.resolve();
    });
  };

  it("tries the fallback once per path, then the next source, then the tone placeholder", async () => {
    const fallback = vi.fn(async (p: string) => (p === "t.png" ? "data:image/png;base64,T" : undefined));
    render(
      [
        { url: "asset://t.png", relativePath: "t.png" },
        { url: "asset://p.png", relativePath: "p.png" },
      ],
      fallback,
    );
    expect(img()!.getAttribute("src")).toBe("asset://t.png");
    expect(img()!.getAttribute("loading")).toBe("lazy");
    await fail();
    expect(img()!.getAttribute("src")).toBe("data:image/png;base64,T");
    await fail(); // the data URL failed too: the path was tried, go on
    expect(img()!.getAttribute("src")).toBe("asset://p.png");
    await fail(); // no fallback for p.png
    expect(fallback).toHaveBeenCalledTimes(2);
    const placeholder = host.querySelector("[data-placeholder]");
    expect(placeholder?.className).toContain("tone-3");
    expect(placeholder?.querySelector("svg")).not.toBeNull();
  });

  it("starts again from the first source when the sources change", async () => {
    const fallback = vi.fn(async () => undefined);
    render([{ url: "/demo-raster/a.png" }], fallback);
    await fail();
    expect(img()).toBeNull();
    render([{ url: "/demo-raster/b.png" }], fallback);
    expect(img()!.getAttribute("src")).toBe("/demo-raster/b.png");
    expect(fallback).not.toHaveBeenCalled();
  });
});

describe("image during a fling", () => {
  it("shows the tone while the gallery moves and the picture once it rests", () => {
    vi.useFakeTimers();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    try {
      const motion = scrollMotionTracker();
      motion.observe(0, 800, 0);
      motion.observe(4000, 800, 16);
      act(() =>
        root.render(
          <ScrollMotionContext.Provider value={motion}>
            <AssetImage sources={[{ url: "asset://t.png" }]} tone={2} alt="Poster" />
          </ScrollMotionContext.Provider>,
        ),
      );
      expect(host.querySelector("img")).toBeNull();
      expect(host.querySelector("[data-waiting]")?.className).toContain("tone-2");
      act(() => vi.runAllTimers());
      expect(host.querySelector("img")?.getAttribute("src")).toBe("asset://t.png");
      // A picture once shown stays through the next fling.
      motion.observe(9000, 800, 20);
      act(() => root.render(
        <ScrollMotionContext.Provider value={motion}>
          <AssetImage sources={[{ url: "asset://t.png" }]} tone={2} alt="Poster" />
        </ScrollMotionContext.Provider>,
      ));
      expect(host.querySelector("img")).not.toBeNull();
    } finally {
      act(() => root.unmount());
      host.remove();
      vi.useRealTimers();
    }
  });
});

describe("image paced by the page", () => {
  // A pacer of one slot that starts a picture when the test says so.
  function onePacer() {
    const queue: { el: Element; start: () => void; ended: string | null }[] = [];
    const pacer: PicturePacer = {
      request(el, start) {
        const turn = { el, start, ended: null as string | null };
        queue.push(turn);
        return { finished: () => void (turn.ended ??= "finished"), cancel: () => void (turn.ended ??= "cancelled") };
      },
      hold: () => () => undefined,
    };
    return { pacer, queue };
  }

  it("shows the tone until its turn, then loads at once and gives the turn back when done", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const { pacer, queue } = onePacer();
    const fallback = vi.fn(async () => undefined);
    const show = (sources: { url: string; relativePath?: string }[]) =>
      act(() =>
        root.render(
          <ImageServicesContext.Provider value={{ sourcesFor: () => [], fallback }}>
            <PicturePacerContext.Provider value={pacer}>
              <AssetImage sources={sources} tone={4} alt="Poster" paced />
            </PicturePacerContext.Provider>
          </ImageServicesContext.Provider>,
        ),
      );
    try {
      show([{ url: "asset://t.png", relativePath: "t.png" }, { url: "asset://p.png" }]);
      expect(host.querySelector("img")).toBeNull();
      expect(queue).toHaveLength(1);
      // The pacer watches the placeholder that stands where the picture will be.
      expect(queue[0]!.el).toBe(host.querySelector("[data-waiting]"));
      act(() => queue[0]!.start());
      const img = host.querySelector("img")!;
      expect(img.getAttribute("src")).toBe("asset://t.png");
      expect(img.getAttribute("loading")).toBe("eager");
      expect(queue[0]!.ended).toBeNull();
      // A failure ends the paced load; the next source needs no new turn.
      await act(async () => {
        img.dispatchEvent(new Event("error"));
        await Promise.resolve();
      });
      expect(queue[0]!.ended).toBe("finished");
      expect(host.querySelector("img")!.getAttribute("src")).toBe("asset://p.png");
      expect(queue).toHaveLength(1);

      // Gone while it loads: the request goes with it; a picture that is there stays as it is.
      const loading = host.querySelector("img")!;
      Object.defineProperty(loading, "complete", { value: false });
      act(() => root.render(null));
      expect(loading.hasAttribute("src")).toBe(false);
      show([{ url: "asset://done.png" }]);
      act(() => queue[1]!.start());
      const done = host.querySelector("img")!;
      Object.defineProperty(done, "complete", { value: true });
      act(() => root.render(null));
      expect(done.getAttribute("src")).toBe("asset://done.png");

      // Gone before its turn: the turn is given up.
      act(() => root.render(null));
      show([{ url: "asset://q.png" }]);
      expect(queue).toHaveLength(3);
      act(() => root.render(null));
      expect(queue[2]!.ended).toBe("cancelled");
    } finally {
      act(() => root.unmount());
      host.remove();
    }
  });
});
