import { useEffect, useId, useRef, useState } from "react";
import { Palette } from "lucide-react";
import {
  DEFAULT_HEX,
  DEFAULT_TOLERANCE,
  HEX_ERROR,
  SWATCHES,
  clampTolerance,
  normalizeHex,
  type ColorChoice,
} from "./filterModel";

export interface ColorControlProps {
  color: ColorChoice | null | undefined;
  onApply: (color: ColorChoice | null) => void;
  /** Closes the pill popovers before a colour is applied. */
  onBeforeApply?: () => void;
}

export function ColorControl({ color, onApply, onBeforeApply }: ColorControlProps) {
  const [open, setOpen] = useState(false);
  const [hex, setHex] = useState(DEFAULT_HEX);
  const [tolerance, setTolerance] = useState(DEFAULT_TOLERANCE);
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const pill = useRef<HTMLButtonElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const formId = useId();
  const errorId = useId();

  // The form starts from the set colour each time it opens, from its first
  // frame: the fields are reset with the opening itself, never by an effect
  // after a frame that still shows the text typed last time.
  const resetFields = () => {
    setHex(color?.hex ?? DEFAULT_HEX);
    setTolerance(color?.tolerance ?? DEFAULT_TOLERANCE);
    setError(null);
  };
  const toggle = () => {
    if (!open) resetFields();
    setOpen(!open);
  };
  // ...and again when the set colour changes while it is open.
  const colorKey = color ? `${color.hex}\u0000${color.tolerance}` : "";
  const [shownKey, setShownKey] = useState(colorKey);
  if (shownKey !== colorKey) {
    setShownKey(colorKey);
    if (open) resetFields();
  }
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open, colorKey]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) pill.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) close(false);
    };
    // Escape belongs to the form before any other handler sees it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close(true);
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  const apply = () => {
    const normal = normalizeHex(hex);
    if (!normal) {
      setError(HEX_ERROR);
      return;
    }
    onBeforeApply?.();
    onApply({ hex: normal, tolerance: clampTolerance(tolerance) });
    close(true);
  };

  return (
    <div className="color-control popover-anchor" ref={root}>
      <button
        ref={pill}
        type="button"
        className="filter-pill"
        data-active={color ? "true" : "false"}
        aria-pressed={!!color}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-controls={open ? formId : undefined}
        onClick={toggle}
      >
        {color ? (
          <>
            <span className="color-dot" style={{ background: color.hex }} aria-hidden="true" />
            {color.hex}
          </>
        ) : (
          <>
            <Palette size={14} aria-hidden="true" />
            Color
          </>
        )}
      </button>
      {open ? (
        <form
          id={formId}
          className="popover color-form"
          role="dialog"
          aria-label="Filter Nibbets by color"
          onSubmit={(e) => {
            e.preventDefault();
            apply();
          }}
        >
          <div className="color-swatches">
            {SWATCHES.map((s) => (
              <button
                key={s}
                type="button"
                className="color-swatch"
                style={{ background: s }}
                aria-label={`Choose ${s}`}
                title={s}
                onClick={() => {
                  setHex(s);
                  setError(null);
                }}
              />
            ))}
          </div>
          <label className="field">
            <span className="field-label">HEX</span>
            <input
              ref={field}
              className="text-input"
              value={hex}
              maxLength={7}
              spellCheck={false}
              autoComplete="off"
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? errorId : undefined}
              onChange={(e) => setHex(e.target.value)}
            />
          </label>
          {error ? (
            <p id={errorId} className="field-error" role="alert">
              {error}
            </p>
          ) : null}
          <label className="field">
            <span className="field-label">
              Similarity tolerance <output className="tolerance-value">{tolerance}</output>
            </span>
            <input
              type="range"
              min={0}
              max={200}
              step={1}
              value={tolerance}
              aria-label="Similarity tolerance"
              onChange={(e) => setTolerance(Number(e.target.value))}
            />
          </label>
          <div className="form-actions">
            <button
              type="button"
              className="button"
              onClick={() => {
                onApply(null);
                close(true);
              }}
            >
              Clear
            </button>
            <button type="submit" className="button button-primary">
              Apply
            </button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
