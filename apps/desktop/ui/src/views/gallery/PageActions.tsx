import type { PointerEvent } from "react";
import { Grid2x2, LayoutDashboard } from "lucide-react";
import { DENSITIES, densityAt, shownLayout, zoomPositionAt, type Density, type Layout } from "./layout";

export interface CanvasZoomProps {
  density: Density;
  onDensity: (density: Density) => void;
}

// Density as a three-stop range. Every way the value can change sets the
// density; a press jumps to the nearest stop.
export function CanvasZoom({ density, onDensity }: CanvasZoomProps) {
  const position = DENSITIES.indexOf(density);
  const set = (value: number) => {
    const next = densityAt(value);
    if (next !== density) onDensity(next);
  };
  const fromTarget = (e: { currentTarget: HTMLInputElement }) => set(Number(e.currentTarget.value));
  return (
    <label className="canvas-zoom">
      <span className="visually-hidden">Canvas zoom</span>
      <input
        type="range"
        aria-label="Canvas zoom"
        min={0}
        max={2}
        step={1}
        value={position < 0 ? 1 : position}
        onInput={fromTarget}
        onChange={fromTarget}
        onClick={fromTarget}
        onKeyUp={fromTarget}
        onPointerDown={(e: PointerEvent<HTMLInputElement>) => {
          const box = e.currentTarget.getBoundingClientRect();
          set(zoomPositionAt(e.clientX, box.left, box.width));
        }}
      />
    </label>
  );
}

export interface LayoutSwitchProps {
  layout: Layout | string;
  onLayout: (layout: Layout) => void;
}

export function LayoutSwitch({ layout, onLayout }: LayoutSwitchProps) {
  const grid = shownLayout(layout) === "grid";
  return (
    <div className="layout-switch segmented" role="group" aria-label="Frame layout">
      <button type="button" className="icon-button" aria-label="Masonry view" title="Masonry view" aria-pressed={!grid} onClick={() => onLayout("masonry")}>
        <LayoutDashboard size={16} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label="Grid view" title="Grid view" aria-pressed={grid} onClick={() => onLayout("grid")}>
        <Grid2x2 size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
