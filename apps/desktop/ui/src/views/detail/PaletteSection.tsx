import { useEffect, useRef, useState } from "react";
import { FolderSearch } from "lucide-react";
import type { Nibbet } from "../../api/types";
import { useAppState, useAppStore } from "../../state/hooks";
import { paletteDisplay } from "./detailModel";

const COPY_MESSAGE_MS = 2000;

export function PaletteSection({ item, onFind }: { item: Nibbet; onFind: (hex: string) => void }) {
  const store = useAppStore();
  const tracker = useAppState((s) => s.itemPalette);
  const mine = tracker.nibbetId === item.id;
  const display = paletteDisplay(mine ? tracker.palette : null, mine ? tracker.error : null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const flash = (text: string) => {
    setMessage(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setMessage(null), COPY_MESSAGE_MS);
  };
  const copy = async (hex: string) => {
    setChosen(hex);
    try {
      await navigator.clipboard.writeText(hex);
      flash(`Copied ${hex}`);
    } catch {
      flash("Copy failed. Click the color to retry.");
    }
  };

  return (
    <section className="detail-section detail-palette" aria-label="Color palette">
      <h3 className="detail-section-title">Colors</h3>
      {display.kind === "failed" ? (
        <p className="detail-muted">
          Colors could not be extracted.{" "}
          <button type="button" className="button" onClick={() => void store.palette.retryItemPalette()}>
            Retry
          </button>
        </p>
      ) : display.kind === "extracting" ? (
        <p className="detail-muted">Extracting colors…</p>
      ) : display.kind === "empty" ? (
        <p className="detail-muted">No visible colors</p>
      ) : (
        <>
          <div className="detail-swatches">
            {display.swatches.map((sw) => (
              <button
                key={sw.hex}
                type="button"
                className="detail-swatch"
                style={{ background: sw.hex }}
                aria-label={sw.label}
                title={sw.tooltip}
                aria-pressed={chosen === sw.hex}
                onClick={() => void copy(sw.hex)}
              />
            ))}
          </div>
          <p className="detail-muted detail-palette-status">{message ?? chosen ?? "Click a color to copy HEX"}</p>
        </>
      )}
      <button
        type="button"
        className="button"
        disabled={!chosen}
        onClick={() => chosen && onFind(chosen)}
      >
        <FolderSearch size={14} aria-hidden="true" />
        Find this color
      </button>
    </section>
  );
}
