import { useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ImageIcon } from "lucide-react";
import type { AssetSource } from "./assetSources";
import { PicturePacerContext, type PictureTicket } from "./picturePacer";
import { ScrollMotionContext } from "./scrollMotion";
import { useImageServices } from "./services";

export interface AssetImageProps {
  sources: readonly AssetSource[];
  tone: number;
  /** Alt text; ignored when decorative. */
  alt?: string;
  decorative?: boolean;
  className?: string;
  /** Waits for a turn of the page's picture pacer (the cards of long lists). */
  paced?: boolean;
  /**
   * In view as it mounts (a card of the first screen): a free turn is taken
   * without measuring where it is (picturePacer.ts).
   */
  shown?: boolean;
}

function sourcesKey(sources: readonly AssetSource[]): string {
  return sources.map((s) => `${s.relativePath ?? ""}\u0000${s.url}`).join("\u0001");
}

// An image that walks its sources, asks the fallback once per library path,
// and ends on the tone placeholder instead of a broken picture.
export function AssetImage({ sources, tone, alt, decorative = false, className, paced = false, shown: inView = false }: AssetImageProps) {
  const { fallback } = useImageServices();
  const key = sourcesKey(sources);
  const [state, setState] = useState<{ key: string; index: number; url: string | null }>(() => ({
    key,
    index: 0,
    url: sources[0]?.url ?? null,
  }));
  // Mounted during a fling or a jump: the tone until the scroll rests.
  const motion = useContext(ScrollMotionContext);
  const [waiting, setWaiting] = useState(() => motion?.moving() ?? false);
  useEffect(() => {
    if (!waiting || !motion) return;
    return motion.whenSettled(() => setWaiting(false));
  }, [waiting, motion]);
  // Then a turn of the page's picture pacer; a picture once started keeps
  // its place until it loads or fails.
  const pagePacer = useContext(PicturePacerContext);
  const pacer = paced ? pagePacer : null;
  const [admitted, setAdmitted] = useState(() => pacer === null);
  const holder = useRef<HTMLDivElement>(null);
  const ticket = useRef<PictureTicket | null>(null);
  const wantsTurn = !admitted && !waiting && !!(state.key === key ? state.url : sources[0]?.url);
  // Before paint: a picture started at once replaces its tone in this frame.
  useLayoutEffect(() => {
    const el = holder.current;
    if (!wantsTurn || !pacer || !el) return;
    let started = false;
    const t = pacer.request(
      el,
      () => {
        started = true;
        setAdmitted(true);
      },
      inView,
    );
    ticket.current = t;
    return () => {
      if (!started) t.cancel();
    };
  }, [wantsTurn, pacer, inView]);
  // A card that leaves the page gives its turn to the next picture; the
  // browser would go on fetching a picture it has not finished (its bytes
  // taken in on the main thread all the same, beyond the pacer's count)
  // until the element is collected, so the request is let go with it.
  const shown = useRef<HTMLImageElement | null>(null);
  useEffect(
    () => () => {
      ticket.current?.cancel();
      const img = shown.current;
      if (img && !img.complete) img.removeAttribute("src");
    },
    [],
  );
  const tried = useRef(new Set<string>());
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  let current = state;
  if (state.key !== key) {
    // New item or new sources: start again from the first with nothing tried.
    current = { key, index: 0, url: sources[0]?.url ?? null };
    tried.current = new Set();
    setState(current);
  }

  const next = (from: typeof current) => {
    const index = from.index + 1;
    setState({ key: from.key, index, url: sources[index]?.url ?? null });
  };

  const onError = () => {
    ticket.current?.finished();
    const snapshot = current;
    const source = sources[snapshot.index];
    const path = source?.relativePath;
    if (source && path && fallback && !tried.current.has(path)) {
      tried.current.add(path);
      fallback(path).then(
        (url) => {
          if (!alive.current) return;
          setState((s) => {
            if (s.key !== snapshot.key || s.index !== snapshot.index) return s;
            if (url && url !== s.url) return { ...s, url };
            return { key: s.key, index: s.index + 1, url: sources[s.index + 1]?.url ?? null };
          });
        },
        () => alive.current && next(snapshot),
      );
      return;
    }
    next(snapshot);
  };

  const toneClass = `tone-placeholder tone-${tone}`;
  if ((waiting || !admitted) && current.url) {
    return <div ref={holder} className={className ? `${toneClass} ${className}` : toneClass} aria-hidden="true" data-waiting="true" />;
  }
  if (!current.url) {
    return (
      <div className={className ? `${toneClass} ${className}` : toneClass} aria-hidden={decorative || undefined} data-placeholder="true">
        {decorative ? null : <ImageIcon size={22} aria-hidden="true" />}
      </div>
    );
  }
  return (
    <img
      ref={(el) => {
        if (el) shown.current = el;
      }}
      className={className}
      src={current.url}
      alt={decorative ? "" : (alt ?? "")}
      // Paced pictures are near the viewport when they start. One started
      // as it mounts waits, as a lazy one, for the layout of the frame that
      // shows it: its bytes, taken in on the main thread, would otherwise
      // arrive while that frame is still being made.
      loading={pacer && !inView ? "eager" : "lazy"}
      decoding="async"
      draggable={false}
      onLoad={() => ticket.current?.finished()}
      onError={onError}
    />
  );
}
