// The item detail view: a full-window overlay with the picture (or the SVG
// viewer) beside the details pane. The App renders <DetailView /> once for the
// whole window, so the window's keyboard shortcuts and their sheet mount here
// too: both need the same overlay state and must exist exactly once.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type MouseEvent } from "react";
import { ChevronLeft, ChevronRight, FolderSearch, MoreHorizontal, Pencil, Plus, X } from "lucide-react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { useAppStore, useDerived, useLibraryState } from "../../state/hooks";
import { addTag, removeTag, validateNewTag } from "../../state/tags";
import { KeyboardShortcuts } from "../../shortcuts/KeyboardShortcuts";
import { isEditableElement } from "../../shortcuts/keys";
import { MENU_TOGGLE_ATTR, useContextMenu } from "../contextMenu/ContextMenu";
import type { AssetSource } from "../gallery/assetSources";
import { useImageServices } from "../gallery/services";
import {
  displayTitle,
  ItemSaveQueue,
  itemUrl,
  metadataLine,
  navigation,
  normalizeTitle,
  paletteDisplay,
  sourceInfo,
  stepKey,
  SVG_MIME,
} from "./detailModel";
import { SvgViewer } from "./SvgViewer";
import "./detail.css";

const EMPTY_TITLE = "Enter a title before saving.";
const COPY_MESSAGE_MS = 2000;
const FIND_TOLERANCE = 80;

// One queue for the page: saves of one item wait for each other even when
// the overlay was closed and opened again in between.
let saveQueue: ItemSaveQueue<Nibbet> | null = null;
function saves(): ItemSaveQueue<Nibbet> {
  if (!saveQueue) saveQueue = new ItemSaveQueue<Nibbet>((id, f) => api.updateNibbet(id, f.title, f.note));
  return saveQueue;
}

const isDemo = (id: string) => api.isDemoId(id);

export function DetailView() {
  const s = useLibraryState();
  const base = s.openItem ?? s.previewItem;
  const override = base ? s.demo.titleOverrides[base.id] : undefined;
  const item = base && override !== undefined ? { ...base, title: override } : base;
  return (
    <>
      <KeyboardShortcuts />
      {item ? <DetailOverlay item={item} /> : null}
    </>
  );
}

function DetailImage({ item, tried }: { item: Nibbet; tried: Set<string> }) {
  const { sourcesFor, fallback } = useImageServices();
  const sources: AssetSource[] = sourcesFor(item, "detail");
  const key = item.id + "\n" + sources.map((x) => x.url).join("\n");
  const [at, setAt] = useState({ key, index: 0, url: sources[0]?.url ?? null });
  const cur = at.key === key ? at : { key, index: 0, url: sources[0]?.url ?? null };
  if (cur !== at) setAt(cur);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const onError = () => {
    const src = sources[cur.index];
    const next = () => setAt({ key, index: cur.index + 1, url: sources[cur.index + 1]?.url ?? null });
    const mark = src?.relativePath ? `${item.id}\u0000${cur.index}\u0000${src.relativePath}` : null;
    if (src?.relativePath && fallback && mark && !tried.has(mark)) {
      tried.add(mark);
      fallback(src.relativePath).then(
        (url) => {
          if (!live.current) return;
          if (url && url !== cur.url) setAt({ key, index: cur.index, url });
          else next();
        },
        () => live.current && next(),
      );
      return;
    }
    next();
  };

  if (!cur.url) {
    return (
      <div className="detail-unavailable">
        <strong>Preview unavailable</strong>
        <span>The original Frame could not be displayed.</span>
      </div>
    );
  }
  return (
    <img className="detail-picture" src={cur.url} alt={displayTitle(item.title)} draggable={false} onError={onError} />
  );
}

function TitleSection({ item }: { item: Nibbet }) {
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
        store.setTitleOverride(latest.id, title);
        return;
      }
      saves()
        .save(latest.id, "title", title, { title: latest.title, note: latest.note })
        .then(
          (reply) => store.replaceItem(reply),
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
      store.setTitleOverride(item.id, again);
      cancel();
      return;
    }
    setSaving(true);
    pending.current.sent = again;
    try {
      const reply = await saves().save(item.id, "title", again, { title: item.title, note: item.note });
      store.replaceItem(reply);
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

function PaletteSection({ item, onFind }: { item: Nibbet; onFind: (hex: string) => void }) {
  const store = useAppStore();
  const tracker = useLibraryState().itemPalette;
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
          <button type="button" className="button" onClick={() => void store.retryItemPalette()}>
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

function FolderSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const s = useLibraryState();
  const d = useDerived();
  const [moving, setMoving] = useState(false);
  const known = d.foldersShown.some((f) => f.id === item.frameId);
  const choose = async (frameId: string) => {
    if (moving || frameId === item.frameId || frameId === "") return;
    setMoving(true);
    try {
      await store.moveItemToFolder(item, frameId);
    } catch {
      // The error notice has it; the select shows the item's folder again.
    } finally {
      setMoving(false);
    }
  };
  return (
    <section className="detail-section" aria-labelledby="v7-frame-nibbet-label">
      <h3 id="v7-frame-nibbet-label" className="detail-section-title">
        <label htmlFor="v7-frame-nibbet">Nibbet</label>
      </h3>
      <select
        id="v7-frame-nibbet"
        className="settings-select detail-folder"
        value={known ? item.frameId : ""}
        disabled={moving || s.activeView === "trash"}
        aria-busy={moving || undefined}
        onChange={(e) => void choose(e.target.value)}
      >
        {known ? null : <option value="">Vault</option>}
        {d.foldersShown.map((f) => (
          <option key={f.id} value={f.id}>
            {f.name}
          </option>
        ))}
      </select>
    </section>
  );
}

function TagsSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const s = useLibraryState();
  const tags = s.tagStore[item.id] ?? [];
  const status = s.tagStatus[item.id] ?? "loading";
  const ready = status === "ready";
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    void store.loadItemTags(item.id);
  }, [store, item.id]);

  const closeForm = () => {
    setAdding(false);
    setText("");
  };

  const saveList = async (list: string[]): Promise<boolean> => {
    if (saving || !ready) return false;
    setSaving(true);
    try {
      await store.setItemTags(item.id, list);
      setError(null);
      return true;
    } catch (err) {
      const message = api.errorText(err);
      setError(message);
      store.setErrorNotice(message);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const v = validateNewTag(text, tags);
    if (!v.ok) {
      setError(v.message);
      return;
    }
    setError(null);
    if (!v.add) {
      closeForm();
      return;
    }
    if (await saveList(addTag(tags, text))) closeForm();
  };

  return (
    <section className="detail-section" aria-label="Tags">
      <h3 className="detail-section-title">Tags</h3>
      <div className="detail-tags">
        {tags.map((t) => (
          <button
            key={t}
            type="button"
            className="detail-tag"
            aria-label={`Remove tag ${t}`}
            title={`Remove ${t}`}
            disabled={!ready || saving}
            onClick={() => void saveList(removeTag(tags, t))}
          >
            {t}
            <X size={11} aria-hidden="true" />
          </button>
        ))}
        {adding ? null : (
          <button
            type="button"
            className="detail-tag detail-tag-add"
            disabled={!ready}
            onClick={() => {
              setError(null);
              setAdding(true);
            }}
          >
            {ready ? (
              <>
                <Plus size={11} aria-hidden="true" /> Add
              </>
            ) : (
              "Loading…"
            )}
          </button>
        )}
      </div>
      {adding ? (
        <form
          className="detail-tag-form"
          onSubmit={(e) => void add(e)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Escape") {
              e.preventDefault();
              closeForm();
              setError(null);
            }
          }}
        >
          <input
            className="text-input"
            aria-label="Tag name"
            placeholder="Tag name"
            autoFocus
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <button type="submit" className="button" disabled={!ready || saving}>
            Add
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Cancel adding tag"
            onClick={() => {
              closeForm();
              setError(null);
            }}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </form>
      ) : null}
      {error ? (
        <p className="field-error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}

function NotesSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const stored = item.note ?? "";
  const [text, setText] = useState(stored);
  const readOnly = isDemo(item.id) || !api.isDesktopMode();
  // The typed text and the last text sent, for the save when the view closes.
  const typed = useRef({ text: stored, sent: stored });
  typed.current.text = text;
  const save = (value: string) => {
    if (readOnly || value === stored || value === typed.current.sent) return;
    typed.current.sent = value;
    saves()
      .save(item.id, "note", value, { title: item.title, note: item.note })
      .then(
        (reply) => store.replaceItem(reply),
        // The typed text stays in the field until another item is shown.
        () => undefined,
      );
  };
  const onBlur = () => save(text);
  // Escape and a press on the backdrop remove the field without a blur: the
  // note is saved as the view goes, like the close button does through blur.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const t = typed.current;
    return () => saveRef.current(t.text);
  }, []);
  return (
    <section className="detail-section" aria-labelledby="v7-frame-notes-label">
      <h3 id="v7-frame-notes-label" className="detail-section-title">
        <label htmlFor="v7-frame-notes">Notes</label>
      </h3>
      <textarea
        id="v7-frame-notes"
        className="text-input detail-notes"
        placeholder="Add notes about this Frame…"
        readOnly={readOnly}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={onBlur}
      />
    </section>
  );
}

function DetailOverlay({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const s = useLibraryState();
  const d = useDerived();
  const closeButton = useRef<HTMLButtonElement>(null);
  // Sources tried through the fallback; stepping to another item starts afresh.
  const triedRef = useRef({ id: item.id, keys: new Set<string>() });
  if (triedRef.current.id !== item.id) triedRef.current = { id: item.id, keys: new Set<string>() };
  const tried = triedRef.current.keys;
  const title = displayTitle(item.title);
  const nav = navigation(d.currentList, item.id, d.selectedIds);
  const folder = d.foldersById.get(item.frameId);
  const desktop = d.desktop;
  const demoItem = isDemo(item.id) || !desktop;
  const url = itemUrl(item);
  const source = sourceInfo(item);

  const close = () => {
    store.closeDetail();
    store.closePreview();
  };
  const step = (to: Nibbet | null) => {
    if (!to) return;
    const st = store.state;
    if (st.openItem) store.openDetail(to);
    else store.openPreview(to);
  };
  const stepRef = useRef(step);
  stepRef.current = step;
  const navRef = useRef(nav);
  navRef.current = nav;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    closeButton.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const dir = stepKey(e, {
        editableTarget: isEditableElement(e.target),
        contextMenuOpen: store.state.contextMenu !== null,
      });
      const to = dir === "previous" ? navRef.current.previous : dir === "next" ? navRef.current.next : null;
      if (!to) return;
      e.preventDefault();
      stepRef.current(to);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store]);

  const svg = item.mimeType === SVG_MIME && desktop && s.assetRoot !== "";
  const { sourcesFor } = useImageServices();

  return (
    <div
      className="detail-overlay"
      role="dialog"
      aria-modal="true"
      aria-label={`Focused Frame preview: ${title}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <header className="detail-topbar">
        <nav className="detail-breadcrumbs" aria-label="Frame location">
          <span>Frames</span>
          <span aria-hidden="true">/</span>
          <span>{folder ? folder.name : "Vault"}</span>
          <span aria-hidden="true">/</span>
          <span className="detail-crumb-title">{title}</span>
        </nav>
        <button
          ref={closeButton}
          type="button"
          className="icon-button"
          aria-label="Close focused preview"
          title="Close"
          onClick={close}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="detail-stage">
        <section className="detail-preview" aria-label="Frame image">
          <div className="detail-picture-box">
            {svg ? (
              <SvgViewer
                key={item.id}
                item={item}
                assetRoot={s.assetRoot}
                startUrl={sourcesFor(item, "detail")[0]?.url ?? ""}
              />
            ) : (
              <DetailImage item={item} tried={tried} />
            )}
          </div>
          <nav className="detail-nav" aria-label="Frame preview navigation">
            <button
              type="button"
              className="icon-button"
              aria-label="Previous Frame"
              disabled={!nav.previous}
              onClick={() => step(nav.previous)}
            >
              <ChevronLeft size={16} aria-hidden="true" />
            </button>
            <span className="detail-counter">
              {nav.position} / {nav.count}
            </span>
            <button
              type="button"
              className="icon-button"
              aria-label="Next Frame"
              disabled={!nav.next}
              onClick={() => step(nav.next)}
            >
              <ChevronRight size={16} aria-hidden="true" />
            </button>
          </nav>
        </section>
        <aside className="detail-pane" aria-label="Frame details">
          <TitleSection key={`${item.id}\u0000${item.title ?? ""}`} item={item} />
          <div className="detail-body">
            {desktop && !isDemo(item.id) ? (
              <PaletteSection
                key={item.id}
                item={item}
                onFind={(hex) => {
                  store.applyFilter({ ...store.state.filter, color: { hex, tolerance: FIND_TOLERANCE } });
                  close();
                }}
              />
            ) : null}
            <FolderSection item={item} />
            <section className="detail-section" aria-label="Source">
              <h3 className="detail-section-title">Source</h3>
              <p className="detail-source-label">{source.label}</p>
              {source.action !== null ? (
                <button type="button" className="detail-link" onClick={() => api.openSource(item)}>
                  {source.action}
                </button>
              ) : (
                <span className="detail-muted">Local import</span>
              )}
            </section>
            <TagsSection key={item.id} item={item} />
            <NotesSection key={`${item.id}\u0000${item.note ?? ""}`} item={item} />
          </div>
          <footer className="detail-footer">
            <button
              type="button"
              className="button"
              disabled={demoItem}
              onClick={() => void api.revealNibbetInFinder(item.id).catch(() => undefined)}
            >
              Reveal
            </button>
            <button type="button" className="button button-primary" disabled={!url} onClick={() => api.openSource(item)}>
              Open Source
            </button>
          </footer>
        </aside>
      </div>
    </div>
  );
}
