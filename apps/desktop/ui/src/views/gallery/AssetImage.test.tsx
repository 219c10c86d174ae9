import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AssetImage } from "./AssetImage";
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
