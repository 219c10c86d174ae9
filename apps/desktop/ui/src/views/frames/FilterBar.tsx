import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Check, ChevronDown } from "lucide-react";
import { countPhrase } from "../../components/counts";
import { ColorControl } from "./ColorControl";
import {
  FORMAT_ENTRIES,
  MAX_TAGS_SHOWN,
  ORIENTATION_ENTRIES,
  SOURCE_ENTRIES,
  chosenFormat,
  pillStates,
  withColor,
  withFormat,
  withOrientation,
  withTagToggled,
  type FilterDraftLike,
  type SourceChoice,
} from "./filterModel";
import "./frames.css";

export interface FilterBarProps<D extends FilterDraftLike> {
  draft: D;
  sourceChoice: SourceChoice;
  knownTags: readonly string[];
  total: number;
  applyFilter: (draft: D) => void;
  changeSourceFilter: (choice: SourceChoice) => void;
  clearFilters: () => void;
}

type PopoverKey = "nibbet" | "source" | "tags";

function MenuItem({ checked, onChoose, role = "menuitemradio", children }: { checked: boolean; onChoose: () => void; role?: string; children: ReactNode }) {
  return (
    <button type="button" role={role} aria-checked={checked} className="menu-item" onClick={onChoose}>
      <span className="menu-check">{checked ? <Check size={14} aria-hidden="true" /> : null}</span>
      {children}
    </button>
  );
}

export function FilterBar<D extends FilterDraftLike>(props: FilterBarProps<D>) {
  const { draft, sourceChoice, knownTags } = props;
  const [open, setOpen] = useState<PopoverKey | null>(null);
  const group = useRef<HTMLDivElement>(null);
  const ids = { nibbet: useId(), source: useId(), tags: useId() };
  const pills = pillStates(draft, sourceChoice);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (group.current && !group.current.contains(e.target as Node)) setOpen(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setOpen(null);
      }
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  const pill = (key: PopoverKey, label: string, active: boolean, extra?: ReactNode) => (
    <button
      type="button"
      className="filter-pill"
      data-v7-filter={key}
      data-active={active ? "true" : "false"}
      aria-pressed={active}
      aria-haspopup="menu"
      aria-expanded={open === key}
      aria-controls={ids[key]}
      onClick={() => setOpen((o) => (o === key ? null : key))}
    >
      {label}
      {extra}
      <ChevronDown size={13} aria-hidden="true" />
    </button>
  );

  const format = chosenFormat(draft);
  const tagsShown = knownTags.slice(0, MAX_TAGS_SHOWN);

  return (
    <div className="filter-bar" role="toolbar" aria-label="Frame filters" data-canvas-control>
      <div className="filter-group" ref={group}>
        <button
          type="button"
          className="filter-pill"
          data-v7-filter="all"
          data-active={pills.all ? "true" : "false"}
          aria-pressed={pills.all}
          onClick={() => {
            setOpen(null);
            props.clearFilters();
          }}
        >
          All Frames
        </button>
        <div className="popover-anchor">
          {pill("nibbet", "Nibbet", pills.nibbet)}
          {open === "nibbet" ? (
            <div id={ids.nibbet} className="popover menu" role="menu" aria-label="Filter Frames by image properties">
              <div className="menu-section" role="group" aria-label="Format">
                <div className="menu-heading">Format</div>
                {FORMAT_ENTRIES.map((e) => (
                  <MenuItem key={e.label} checked={format === e.value} onChoose={() => props.applyFilter(withFormat(draft, e.value))}>
                    {e.label}
                  </MenuItem>
                ))}
              </div>
              <div className="menu-divider" role="separator" />
              <div className="menu-section" role="group" aria-label="Orientation">
                <div className="menu-heading">Orientation</div>
                {ORIENTATION_ENTRIES.map((e) => (
                  <MenuItem key={e.value} checked={(draft.orientation ?? "all") === e.value} onChoose={() => props.applyFilter(withOrientation(draft, e.value))}>
                    {e.label}
                  </MenuItem>
                ))}
              </div>
            </div>
          ) : null}
        </div>
        <div className="popover-anchor">
          {pill("source", "Source", pills.source)}
          {open === "source" ? (
            <div id={ids.source} className="popover menu" role="menu" aria-label="Filter Frames by source">
              <div className="menu-section" role="group" aria-label="Source">
                <div className="menu-heading">Source</div>
                {SOURCE_ENTRIES.map((e) => (
                  <MenuItem
                    key={e.value}
                    checked={sourceChoice === e.value}
                    onChoose={() => {
                      props.changeSourceFilter(e.value);
                      setOpen(null);
                    }}
                  >
                    {e.label}
                  </MenuItem>
                ))}
              </div>
            </div>
          ) : null}
        </div>
        <div className="popover-anchor">
          {pill("tags", "Tags", pills.tags, pills.tagCount > 0 ? <span className="pill-count">{pills.tagCount}</span> : null)}
          {open === "tags" ? (
            <div id={ids.tags} className="popover menu" role="menu" aria-label="Filter Frames by tags">
              <div className="menu-section" role="group" aria-label="Tags">
                <div className="menu-heading">Tags</div>
                {tagsShown.length === 0 ? (
                  <p className="menu-empty">Add tags to Frames to filter them here.</p>
                ) : (
                  tagsShown.map((tag) => (
                    <MenuItem key={tag} role="menuitemcheckbox" checked={draft.tags.includes(tag)} onChoose={() => props.applyFilter(withTagToggled(draft, tag))}>
                      {tag}
                    </MenuItem>
                  ))
                )}
              </div>
              {draft.tags.length > 0 ? (
                <>
                  <div className="menu-divider" role="separator" />
                  <button type="button" className="menu-item menu-action" onClick={() => props.applyFilter({ ...draft, tags: [] })}>
                    Clear selected tags
                  </button>
                </>
              ) : null}
            </div>
          ) : null}
        </div>
        <ColorControl
          color={draft.color ?? null}
          onBeforeApply={() => setOpen(null)}
          onApply={(c) => props.applyFilter(withColor(draft, c))}
        />
      </div>
      <span className="result-count">{countPhrase(props.total, "result")}</span>
    </div>
  );
}
