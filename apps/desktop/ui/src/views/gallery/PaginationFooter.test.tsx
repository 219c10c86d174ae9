import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PICTURE_HOLD_MS, PaginationFooter, type PaginationFooterProps } from "./PaginationFooter";
import { PicturePacerContext, type PicturePacer } from "./picturePacer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("pagination footer", () => {
  let host: HTMLDivElement;
  let root: Root;
  let holds: number;
  const pacer: PicturePacer = {
    request: () => ({ finished: () => undefined, cancel: () => undefined }),
    hold: () => {
      holds += 1;
      let held = true;
      return () => {
        if (held) holds -= 1;
        held = false;
      };
    },
  };
  beforeEach(() => {
    holds = 0;
    vi.useFakeTimers();
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  const render = (over: Partial<PaginationFooterProps>) =>
    act(() =>
      root.render(
        <PicturePacerContext.Provider value={pacer}>
          <PaginationFooter hasMore loaded={60} loading={false} noun="Frames" nounOne="Frame" total={500} onLoadMore={() => undefined} {...over} />
        </PicturePacerContext.Provider>,
      ),
    );

  it("holds the pictures back while a page is on its way, for a bounded time", () => {
    render({});
    expect(holds).toBe(0);
    render({ loading: true });
    expect(holds).toBe(1);
    render({ loading: false, loaded: 120 });
    expect(holds).toBe(0);
    // A long reload: the pictures go on after the bound, and are not held again by the same load.
    render({ loading: true, loaded: 120 });
    expect(holds).toBe(1);
    act(() => vi.advanceTimersByTime(PICTURE_HOLD_MS));
    expect(holds).toBe(0);
    render({ loading: true, loaded: 180 });
    expect(holds).toBe(0);
    // Going away lets go.
    render({ loading: false, loaded: 180 });
    render({ loading: true, loaded: 180 });
    expect(holds).toBe(1);
    act(() => root.render(<PicturePacerContext.Provider value={pacer}>{null}</PicturePacerContext.Provider>));
    expect(holds).toBe(0);
  });

  it("holds nothing where it loads nothing (no load action)", () => {
    render({ loading: true, onLoadMore: undefined });
    expect(holds).toBe(0);
  });
});
