import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { svgGeometry, type SvgZoom } from "./detailModel";

const ZOOMS: readonly { value: SvgZoom; label: string }[] = [
  { value: "fit", label: "Fit" },
  { value: 1, label: "100%" },
  { value: 2, label: "200%" },
  { value: 4, label: "400%" },
];
type Background = "transparent" | "light" | "dark";
export const RENDER_DELAY_MS = 150;

function newRequestId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

// Shows an SVG item through PNG renditions of the size it is shown at: the
// native side renders, the page only asks for the edge it needs.
export function SvgViewer({ item, assetRoot, startUrl }: { item: Nibbet; assetRoot: string; startUrl: string }) {
  const viewport = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 640, height: 480 });
  const [zoom, setZoom] = useState<SvgZoom>("fit");
  const [background, setBackground] = useState<Background>("transparent");
  const [retry, setRetry] = useState(0);
  const [rendering, setRendering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [failures, setFailures] = useState(0);
  const [warnings, setWarnings] = useState<string[]>([]);
  const pan = useRef<{ x: number; y: number; left: number; top: number; id: number } | null>(null);

  useLayoutEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) setSize({ width: el.clientWidth, height: el.clientHeight });
    };
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  const g = svgGeometry({
    width: item.width,
    height: item.height,
    viewportWidth: size.width,
    viewportHeight: size.height,
    zoom,
    devicePixelRatio: window.devicePixelRatio || 1,
  });

  // One rendition pending at most: a change of inputs cancels the one sent.
  useEffect(() => {
    let sentId: string | null = null;
    let done = false;
    const timer = setTimeout(() => {
      const requestId = newRequestId();
      sentId = requestId;
      setRendering(true);
      setError(null);
      api.ensureSvgPreview(item.id, g.requestedEdge, requestId, retry > 0).then(
        (reply) => {
          done = true;
          if (sentId !== requestId) return;
          setRendering(false);
          setUrl(api.assetUrl(assetRoot, reply.relativePath, api.svgRenderSuffix(retry)));
        },
        (e) => {
          done = true;
          if (sentId !== requestId) return;
          setRendering(false);
          setError(api.errorText(e));
        },
      );
    }, RENDER_DELAY_MS);
    return () => {
      clearTimeout(timer);
      const id = sentId;
      sentId = null;
      if (id !== null && !done) void api.cancelSvgPreview(id).catch(() => undefined);
    };
  }, [item.id, g.requestedEdge, assetRoot, retry]);

  useEffect(() => {
    let live = true;
    setWarnings([]);
    api.getNibbetMediaInfo(item.id).then(
      (info) => live && setWarnings(info.warnings.map((w) => w.message)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [item.id]);

  const chooseZoom = (z: SvgZoom) => {
    setZoom(z);
    viewport.current?.scrollTo({ left: 0, top: 0 });
  };

  const again = () => {
    setFailures(0);
    setRetry((r) => r + 1);
  };

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    const el = viewport.current;
    if (zoom === "fit" || e.button !== 0 || !el) return;
    pan.current = { x: e.clientX, y: e.clientY, left: el.scrollLeft, top: el.scrollTop, id: e.pointerId };
    el.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const p = pan.current;
    const el = viewport.current;
    if (!p || !el || p.id !== e.pointerId) return;
    el.scrollLeft = p.left - (e.clientX - p.x);
    el.scrollTop = p.top - (e.clientY - p.y);
  };
  const endPan = () => {
    pan.current = null;
  };

  const shown = url ?? startUrl;
  const gaveUp = failures >= 2;
  let status: ReactNode = null;
  if (rendering) status = "Rendering…";
  else if (error)
    status = (
      <>
        <span title={error}>{error}</span>
        <button type="button" className="button" onClick={again}>
          Retry
        </button>
      </>
    );
  else if (g.maxReached) status = "Maximum preview resolution reached";

  return (
    <div className="svg-viewer" data-background={background}>
      <div
        className="svg-controls"
        role="toolbar"
        aria-label="SVG preview controls"
        onKeyDown={(e) => {
          if (e.key !== "Escape") e.stopPropagation();
        }}
      >
        <div className="segmented" role="group" aria-label="Zoom">
          {ZOOMS.map((z) => (
            <button
              key={String(z.value)}
              type="button"
              className="toolbar-button"
              aria-pressed={zoom === z.value}
              onClick={() => chooseZoom(z.value)}
            >
              {z.label}
            </button>
          ))}
        </div>
        <select
          className="settings-select svg-background"
          aria-label="SVG preview background"
          value={background}
          onChange={(e) => setBackground(e.target.value as Background)}
        >
          <option value="transparent">Transparent</option>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
        </select>
      </div>
      <div
        ref={viewport}
        className="svg-viewport"
        data-zoom={String(zoom)}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endPan}
        onPointerCancel={endPan}
      >
        <div
          className="svg-surface"
          style={{ width: Math.max(size.width, g.shownWidth), height: Math.max(size.height, g.shownHeight) }}
        >
          {gaveUp ? (
            <p className="detail-unavailable">
              Preview unavailable. Retry to render it again.
              <button type="button" className="button" onClick={again}>
                Retry
              </button>
            </p>
          ) : shown ? (
            <img
              className="svg-picture"
              src={shown}
              alt={item.title || "SVG Nibbet"}
              draggable={false}
              style={{ width: g.shownWidth, height: g.shownHeight }}
              data-requested-edge={g.requestedEdge}
              onError={() => {
                if (failures === 0) setRetry((r) => r + 1);
                setFailures((f) => f + 1);
              }}
            />
          ) : null}
        </div>
      </div>
      <p className="svg-status" aria-live="polite">
        {rendering ? <LoaderCircle className="spin" size={13} aria-hidden="true" /> : null}
        {status}
      </p>
      {warnings.map((w, i) => (
        <p key={i} className="svg-warning">
          {w}
        </p>
      ))}
    </div>
  );
}
