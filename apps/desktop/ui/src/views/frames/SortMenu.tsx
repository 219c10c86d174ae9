import { useEffect, useRef, useState } from "react";
import { ArrowDownUp, Check } from "lucide-react";
import { SORT_ENTRIES, type SortMode } from "./filterModel";

export function SortMenu({ sortMode, onSort }: { sortMode: string; onSort: (mode: SortMode) => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("pointerdown", onDown, true);
    return () => window.removeEventListener("pointerdown", onDown, true);
  }, [open]);
  return (
    <div className="sort-menu popover-anchor" ref={root}>
      <button
        type="button"
        className="toolbar-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && open) {
            e.stopPropagation();
            setOpen(false);
          }
        }}
      >
        <ArrowDownUp size={15} aria-hidden="true" />
        Sort
      </button>
      {open ? (
        <div className="popover menu" role="menu" aria-label="Sort Frames">
          {SORT_ENTRIES.map((entry) => (
            <button
              key={entry.value}
              type="button"
              role="menuitemradio"
              aria-checked={sortMode === entry.value}
              className="menu-item"
              onClick={() => {
                onSort(entry.value);
                setOpen(false);
              }}
            >
              <span className="menu-check">{sortMode === entry.value ? <Check size={14} aria-hidden="true" /> : null}</span>
              {entry.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
