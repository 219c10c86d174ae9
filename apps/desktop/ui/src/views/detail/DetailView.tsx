// The item detail view: a full-window overlay with the picture (or the SVG
// viewer) beside the details pane. The App renders <DetailView /> once for the
// whole window, so the window's keyboard shortcuts and their sheet mount here
// too: both need the same overlay state and must exist exactly once.
import { useEffect, useRef } from "react";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { applyFilter, closeDetail, closePreview, openDetail, openPreview } from "../../state/actions";
import { selectFolders, selectLibrary, selectSelected, selectShownList, selectTrash } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { KeyboardShortcuts } from "../../shortcuts/KeyboardShortcuts";
import { isEditableElement } from "../../shortcuts/keys";
import { useImageServices } from "../gallery/services";
import { DetailImage } from "./DetailImage";
import { displayTitle, itemUrl, navigation, sourceInfo, stepKey, SVG_MIME } from "./detailModel";
import { FolderSection } from "./FolderSection";
import { NotesSection } from "./NotesSection";
import { PaletteSection } from "./PaletteSection";
import { isDemo } from "./saves";
import { SvgViewer } from "./SvgViewer";
import { TagsSection } from "./TagsSection";
import { TitleSection } from "./TitleSection";
import "./detail.css";

const FIND_TOLERANCE = 80;

export function DetailView() {
  const base = useAppState((s) => s.openItem ?? s.previewItem);
  const override = useAppState((s) => (base ? s.demo.titleOverrides[base.id] : undefined));
  const item = base && override !== undefined ? { ...base, title: override } : base;
  return (
    <>
      <KeyboardShortcuts />
      {item ? <DetailOverlay item={item} /> : null}
    </>
  );
}

function DetailOverlay({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const onTrash = useAppState((s) => s.activeView === "trash");
  const trashTotal = useAppState((s) => s.trash.total);
  const assetRoot = useAppState((s) => s.assetRoot);
  const { currentList } = useDerived(selectShownList);
  const selectedIds = useDerived(selectSelected, (v) => v.selectedIds);
  const library = useDerived(selectLibrary);
  const trashHasMore = useDerived(selectTrash, (v) => v.hasMore);
  const folder = useDerived(selectFolders, (v) => v.foldersById.get(item.frameId));
  const closeButton = useRef<HTMLButtonElement>(null);
  // Sources tried through the fallback; stepping to another item starts afresh.
  const triedRef = useRef({ id: item.id, keys: new Set<string>() });
  if (triedRef.current.id !== item.id) triedRef.current = { id: item.id, keys: new Set<string>() };
  const tried = triedRef.current.keys;
  const title = displayTitle(item.title);
  const nav = navigation(currentList, item.id, selectedIds, onTrash ? trashTotal : library.visibleTotal);
  // Stepping near the end of what is loaded loads the next page, so the
  // steps go on through the whole result.
  const nearLoadedEnd = nav.list === currentList && nav.index >= nav.list.length - 2;
  const moreToLoad = onTrash ? trashHasMore : library.hasMore;
  useEffect(() => {
    if (!nearLoadedEnd || !moreToLoad) return;
    if (onTrash) void store.loader.loadMoreTrash("auto");
    else void store.loader.loadMoreLibrary("auto");
  }, [nearLoadedEnd, moreToLoad, onTrash, store]);
  const desktop = store.desktop;
  const demoItem = isDemo(item.id) || !desktop;
  const url = itemUrl(item);
  const source = sourceInfo(item);

  const close = () => {
    closeDetail(store);
    closePreview(store);
  };
  const step = (to: Nibbet | null) => {
    if (!to) return;
    const st = store.state;
    if (st.openItem) openDetail(store, to);
    else openPreview(store, to);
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

  const svg = item.mimeType === SVG_MIME && desktop && assetRoot !== "";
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
      <div className="detail-topbar">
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
      </div>
      <div className="detail-stage">
        <section className="detail-preview" aria-label="Frame image">
          <div className="detail-picture-box">
            {svg ? (
              <SvgViewer
                key={item.id}
                item={item}
                assetRoot={assetRoot}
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
                  applyFilter(store, { ...store.state.filter, color: { hex, tolerance: FIND_TOLERANCE } });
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
