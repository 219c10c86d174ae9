import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type MouseEvent } from "react";
import { MoreHorizontal, Pencil } from "lucide-react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { replaceItem, setTitleOverride } from "../../state/actions";
import { useAppStore } from "../../state/hooks";
import { MENU_TOGGLE_ATTR, useContextMenu } from "../contextMenu/ContextMenu";
import { displayTitle, metadataLine, normalizeTitle } from "./detailModel";
import { isDemo, saves } from "./saves";

const EMPTY_TITLE = "Enter a title before saving.";

export function TitleSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const current = normalizeTitle(item.title);
  const shown = displayTitle(item.title);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(current);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const menu = useContextMenu();
  const menuOpen = menu.isOpen && menu.openFor === item.id;
  // What an unmount must know to keep a typed title: the editor's text while it
  // is open, and whether a save of it already ran.
  const pending = useRef<{ draft: string | null; sent: string | null; item: Nibbet }>({ draft: null, sent: null, item });
  pending.current.draft = editing ? draft : null;
  pending.current.item = item;

  useEffect(() => {
    if (editing) {
      field.current?.focus();
      field.current?.select();
    }
  }, [editing]);

  const open = () => {
    setDraft(current);
    setError(null);
    setEditing(true);
  };
  const cancel = () => {
    pending.current.draft = null;
    setEditing(false);
    setError(null);
  };

  // Closing the view, or stepping to another item, with the editor open keeps
  // what was typed: the save goes through the same queue as every other.
  useEffect(() => {
    const p = pending.current;
    return () => {
      const latest = p.item;
      if (p.draft === null) return;
      const title = normalizeTitle(p.draft);
      if (!title || title === normalizeTitle(latest.title) || title === p.sent) return;
      if (isDemo(latest.id) || !api.isDesktopMode()) {
        setTitleOverride(store, latest.id, title);
        return;
      }
      saves()
        .save(latest.id, "title", title, { title: latest.title, note: latest.note })
        .then(
          (reply) => replaceItem(store, reply),
          () => undefined,
        );
    };
  }, [store]);

  const save = async (e?: FormEvent) => {
    e?.preventDefault();
    if (saving) return;
    const title = normalizeTitle(draft);
    if (!title) {
      setError(EMPTY_TITLE);
      return;
    }
    if (title === current) {
      cancel();
      return;
    }
    const again = normalizeTitle(title);
    if (!again) {
      setError(EMPTY_TITLE);
      return;
    }
    if (isDemo(item.id) || !api.isDesktopMode()) {
      setTitleOverride(store, item.id, again);
      cancel();
      return;
    }
    setSaving(true);
    pending.current.sent = again;
    try {
      const reply = await saves().save(item.id, "title", again, { title: item.title, note: item.note });
      replaceItem(store, reply);
      cancel();
    } catch (err) {
      setError(api.errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const toggleMenu = (e: MouseEvent<HTMLButtonElement>) => {
    if (menuOpen) {
      menu.close();
      return;
    }
    const r = e.currentTarget.getBoundingClientRect();
    menu.open({ item, ids: [item.id], x: r.right, y: r.bottom + 6, layer: "overlay" });
  };

  return (
    <div className="detail-header">
      {editing ? (
        <form
          className="detail-title-editor"
          onSubmit={(e) => void save(e)}
          onKeyDown={(e: KeyboardEvent) => {
            e.stopPropagation();
            if (e.key === "Escape" && !saving) {
              e.preventDefault();
              cancel();
            }
          }}
        >
          <input
            ref={field}
            className="text-input"
            aria-label="Frame title"
            placeholder="Untitled Frame"
            value={draft}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? "detail-title-error" : undefined}
            onChange={(e) => {
              setDraft(e.target.value);
              setError(null);
            }}
          />
          {error ? (
            <p id="detail-title-error" className="field-error" role="alert">
              {error}
            </p>
          ) : null}
          <div className="form-actions">
            <button type="submit" className="button button-primary" disabled={saving}>
              {saving ? "Saving…" : "Save"}
            </button>
            <button type="button" className="button" onClick={cancel} disabled={saving}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <div className="detail-title-row">
          <h2 className="detail-title" title={item.title ?? shown}>
            {shown}
          </h2>
          <button type="button" className="icon-button" aria-label="Edit Frame title" title="Edit title" onClick={open}>
            <Pencil size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="More Frame actions"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            {...{ [MENU_TOGGLE_ATTR]: "" }}
            onClick={toggleMenu}
          >
            <MoreHorizontal size={16} aria-hidden="true" />
          </button>
        </div>
      )}
      <p className="detail-meta">{metadataLine(item)}</p>
    </div>
  );
}
