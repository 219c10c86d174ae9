import { useContext, useEffect, useLayoutEffect, useRef } from "react";
import { LoaderCircle } from "lucide-react";
import { countPhrase } from "../../components/counts";
import { PicturePacerContext } from "./picturePacer";

// Pictures wait for a page on its way at most this long: a refresh that
// reloads many pages would otherwise keep every new card on its tone.
export const PICTURE_HOLD_MS = 750;

export interface PaginationFooterProps {
  hasMore: boolean;
  loaded: number;
  loading: boolean;
  /** The noun after the total: plural, and singular for a total of one. */
  noun: string;
  nounOne: string;
  total: number;
  /** "auto" from the scroll sentinel, "user" from the button. */
  onLoadMore?: ((source: "auto" | "user") => void) | undefined;
}

export function progressText(loaded: number, total: number, noun: string, nounOne: string): string {
  return `Showing ${loaded.toLocaleString()} of ${countPhrase(Math.max(loaded, total), nounOne, noun)}`;
}

// The element whose scrolling brings the sentinel into view: the canvas the
// footer sits in, or the window when no ancestor scrolls.
function scrollRoot(el: Element): Element | null {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "overlay") return node;
  }
  return null;
}

export function PaginationFooter({ hasMore, loaded, loading, noun, nounOne, total, onLoadMore }: PaginationFooterProps) {
  const sentinel = useRef<HTMLDivElement>(null);
  const loadRef = useRef(onLoadMore);
  loadRef.current = onLoadMore;
  const shown = !!onLoadMore && (hasMore || loading);

  // While the list's next page is on its way, the cards' pictures wait for
  // it (from the commit that shows the load, before any picture can start).
  const pacer = useContext(PicturePacerContext);
  const paging = !!onLoadMore && loading;
  useLayoutEffect(() => {
    if (!paging || !pacer) return;
    const release = pacer.hold();
    const timer = setTimeout(release, PICTURE_HOLD_MS);
    return () => {
      clearTimeout(timer);
      release();
    };
  }, [paging, pacer]);

  useEffect(() => {
    const el = sentinel.current;
    if (!shown || !el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && hasMore && !loading) loadRef.current?.("auto");
      },
      // Measured against the scrolling canvas: against the window, the read-ahead
      // below the canvas's visible edge would be clipped away.
      { root: scrollRoot(el), rootMargin: "0px 0px 480px 0px" },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [shown, loaded, loading, hasMore]);

  if (!shown) return null;
  const progress = progressText(loaded, total, noun, nounOne);
  return (
    <div className="pagination-footer" data-canvas-control aria-live="polite" aria-busy={loading}>
      <span className="pagination-progress">{progress}</span>
      <button
        type="button"
        className="pagination-button"
        aria-label={`Load more ${noun}. ${progress}`}
        disabled={!hasMore || loading}
        onClick={() => onLoadMore?.("user")}
      >
        {loading ? (
          <>
            <LoaderCircle className="spin" size={14} aria-hidden="true" /> Loading…
          </>
        ) : (
          "Load more"
        )}
      </button>
      <div ref={sentinel} className="pagination-sentinel" aria-hidden="true" />
    </div>
  );
}
