// The selection action bar of the Vault home and the Frames page: preview,
// move, tag and trash the selected Frames. The work is the store's; this only
// keeps which panel is open, the tag field, busy and the panel's error.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { errorText } from "../../api/client";
import { clearSelection, deleteItems, moveItemsToFolder, openDetail, tagSelection } from "../../state/actions";
import { selectFolders, selectPage, selectSelected } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { validateNewTag } from "../../state/tags";
import "./notices.css";

type Panel = "move" | "tag" | null;

export function SelectionBar() {
  const store = useAppStore();
  // Nothing outside a modal overlay is reachable while it shows; the bar is
  // hidden rather than unmounted so that an open panel survives a preview.
  const behindModal = useAppState((s) => s.openItem !== null || s.previewItem !== null || s.folderModal !== null);
  const knownTags = useAppState((s) => s.knownTags);
  const { selectedIds, selectedCount: count, firstLoadedSelectedItem } = useDerived(selectSelected);
  const page = useDerived(selectPage);
  const { foldersShown } = useDerived(selectFolders);
  const [panel, setPanel] = useState<Panel>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tag, setTag] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);

  const shown = count > 0 && (page === "vault-home" || page === "frames");

  useEffect(() => {
    if (!panel) return;
    const onPointer = (e: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) {
        setPanel(null);
        setError(null);
      }
    };
    document.addEventListener("pointerdown", onPointer, true);
    return () => document.removeEventListener("pointerdown", onPointer, true);
  }, [panel]);

  useEffect(() => {
    if (panel === "tag") fieldRef.current?.focus();
  }, [panel]);

  if (!shown) return null;

  const run = async (action: () => Promise<unknown>, closeOnSuccess = true) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      if (closeOnSuccess) {
        setPanel(null);
        setTag("");
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const togglePanel = (which: Exclude<Panel, null>) => {
    if (busy) return;
    setError(null);
    setPanel(panel === which ? null : which);
  };

  const submitTag = (value: string) => {
    const check = validateNewTag(value, []);
    if (!check.ok) {
      setError(check.message);
      return;
    }
    void run(() => tagSelection(store, value.trim()));
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    submitTag(tag);
  };

  // Keys pressed here stay here; Escape closes the panel.
  const onKeyDown = (e: KeyboardEvent) => {
    e.stopPropagation();
    if (e.key === "Escape" && panel) {
      setPanel(null);
      setError(null);
    }
  };

  const alert = error !== null ? <p role="alert">{error}</p> : null;
  return (
    <div className="selection-bar" ref={rootRef} onKeyDown={onKeyDown} hidden={behindModal} inert={behindModal}>
      {panel === "move" && (
        <div className="selection-panel" role="region" aria-label="Move selected Frames">
          <header>
            <span>Move to Nibbet</span>
            <span>{count} selected</span>
          </header>
          {foldersShown.map((f) => (
            <button
              key={f.id}
              type="button"
              disabled={busy}
              onClick={() => void run(() => moveItemsToFolder(store, selectedIds, f.id))}
            >
              {f.name}
            </button>
          ))}
          {alert}
        </div>
      )}
      {panel === "tag" && (
        <div className="selection-panel" role="region" aria-label="Tag selected Frames">
          <header>
            <span>Add a tag</span>
            <span>{count} selected</span>
          </header>
          <form onSubmit={onSubmit}>
            <input
              ref={fieldRef}
              aria-label="Tag name"
              placeholder="Editorial, motion, color…"
              autoComplete="off"
              value={tag}
              disabled={busy}
              onChange={(e) => setTag(e.target.value)}
            />
            <button type="submit" disabled={busy}>
              {busy ? "Adding…" : "Add"}
            </button>
          </form>
          {knownTags.length > 0 && (
            <div className="selection-suggestions">
              {knownTags.slice(0, 8).map((known) => (
                <button key={known} type="button" disabled={busy} onClick={() => submitTag(known)}>
                  {known}
                </button>
              ))}
            </div>
          )}
          {alert}
        </div>
      )}
      {panel === null && alert && <div className="selection-panel">{alert}</div>}
      <div className="selection-bar-row" role="toolbar" aria-label="Frame selection actions" aria-busy={busy}>
        <span className="selection-count">{count} selected</span>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            const item = firstLoadedSelectedItem;
            if (item) openDetail(store, item);
            else setError("The selected Frames are not loaded yet");
          }}
        >
          Preview
        </button>
        <button type="button" disabled={busy} aria-expanded={panel === "move"} onClick={() => togglePanel("move")}>
          Move to Nibbet
        </button>
        <button type="button" disabled={busy} aria-expanded={panel === "tag"} onClick={() => togglePanel("tag")}>
          Tag
        </button>
        <button type="button" disabled={busy} onClick={() => void run(() => deleteItems(store, selectedIds), false)}>
          Trash
        </button>
        <button
          type="button"
          disabled={busy}
          aria-label="Clear Frame selection"
          title="Clear selection"
          onClick={() => clearSelection(store)}
        >
          Esc
        </button>
      </div>
    </div>
  );
}
