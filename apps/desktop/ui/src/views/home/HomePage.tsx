import type { CSSProperties } from "react";
import { ChevronRight, ImageIcon } from "lucide-react";
import type { Nibbet } from "../../api/types";
import { countPhrase } from "../../components/counts";
import { changeView, selectFolder } from "../../state/actions";
import { selectFolders, selectLibrary, selectLoadedItems, selectSelected } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { AssetImage } from "../gallery/AssetImage";
import { NibbetCard, type CardItem } from "../gallery/Card";
import { useGalleryHandlers } from "../gallery/useGalleryHandlers";
import { listScrollKey } from "../frames/filterModel";
import { GalleryCanvas } from "../gallery/GalleryCanvas";
import { PaginationFooter } from "../gallery/PaginationFooter";
import { useImageServices } from "../gallery/services";
import { activeDemoItems } from "../../state/queries";
import { useFirstScreenShown } from "../shell/firstScreen";
import { collageItems, firstScreenRows, folderCardText, homeFolders, HOME_DENSITY, recentRows, rowWeights } from "./homeModel";
import "./home.css";

function Tile({ item, tone, className }: { item: Nibbet | undefined; tone: number; className: string }) {
  const { sourcesFor } = useImageServices();
  if (!item) return <div className={`${className} tone-placeholder tone-${tone}`} aria-hidden="true" />;
  return <AssetImage className={className} sources={sourcesFor(item, "gallery")} tone={tone} decorative />;
}

// The Vault home: the first top-level folders as collage cards, then the
// latest items of the whole library in rows of varied widths.
export function HomePage() {
  const store = useAppStore();
  const density = useAppState((s) => s.browsingMode.density);
  const demo = useAppState((s) => s.demo);
  const filter = useAppState((s) => s.filter);
  const sourceFilter = useAppState((s) => s.sourceFilter);
  const query = useAppState((s) => s.query);
  const sortMode = useAppState((s) => s.sortMode);
  const loading = useAppState((s) => s.library.loading);
  const { foldersShown, foldersById, countsPerFolder, sidebarCounts } = useDerived(selectFolders);
  const library = useDerived(selectLibrary);
  const loadedItems = useDerived(selectLoadedItems);
  const selectedIds = useDerived(selectSelected, (v) => v.selectedIds);
  const handlers = useGalleryHandlers();
  const desktop = store.desktop;
  const sizes = HOME_DENSITY[density] ?? HOME_DENSITY.comfortable;
  const items = library.visibleItems;
  const folders = homeFolders(foldersShown, {
    // The folder tests look at every loaded item, not only those the search
    // and source choice leave visible (in demo mode: every sample item).
    items: desktop ? loadedItems : activeDemoItems(demo),
    sourceFilter,
    query,
    sortMode,
    counts: countsPerFolder,
  });
  const rows = recentRows(items, !desktop);
  const placed = rows.reduce((n, r) => n + r.length, 0);
  // The page's first commit holds only the rows the window can show; the
  // rest, and the footer (whose read-ahead would see a short page), follow.
  // Its cards start their pictures without a layout of the page first.
  const opened = useFirstScreenShown();
  const rowsNow = opened ? rows : rows.slice(0, firstScreenRows(window.innerHeight, sizes.rowMin));
  const selected = new Set(selectedIds);
  const folderName = (id: string) => foldersById.get(id)?.name ?? "Vault";

  const style = {
    "--home-folder-card": `${sizes.folderCard}px`,
    "--home-collage": `${sizes.collage}px`,
    "--home-recent-min": `${sizes.recentMin}px`,
    "--home-row-min": `${sizes.rowMin}px`,
  } as CSSProperties;

  return (
    <GalleryCanvas className="vault-home" {...handlers.canvas} scrollKey={listScrollKey({ filter, sourceFilter, query })}>
      <div className="vault-home-inner" data-density={density} style={style}>
        <section className="home-section" aria-labelledby="home-nibbets-title">
          <div className="home-section-head">
            <h2 id="home-nibbets-title" className="home-section-title">
              Nibbets
            </h2>
            <button type="button" className="home-action" onClick={() => changeView(store, "frames")}>
              View all <ChevronRight size={14} aria-hidden="true" />
            </button>
          </div>
          <div className="home-folders">
            {folders.map((f) => {
              const text = folderCardText(f.name, sidebarCounts[f.id] ?? 0);
              const pics = collageItems(f.id, items);
              return (
                <button
                  key={f.id}
                  type="button"
                  className="home-folder-card"
                  data-folder-id={f.id}
                  aria-label={text.label}
                  onClick={() => selectFolder(store, f.id)}
                >
                  <span className="home-collage">
                    <Tile item={pics[0]} tone={0} className="home-tile home-tile-main" />
                    <span className="home-tile-stack">
                      <Tile item={pics[1]} tone={1} className="home-tile" />
                      <Tile item={pics[2]} tone={2} className="home-tile" />
                    </span>
                  </span>
                  <span className="home-folder-name">{f.name}</span>{" "}
                  <span className="home-folder-count">{text.count}</span>
                </button>
              );
            })}
          </div>
        </section>

        <section className="home-section home-recent" aria-labelledby="home-recent-title">
          <div className="home-section-head">
            <div>
              <h2 id="home-recent-title" className="home-section-title">
                Recently added
              </h2>
              <p className="home-section-line">Frames from across your Vault</p>
            </div>
            <button type="button" className="home-action" onClick={() => changeView(store, "frames")}>
              Browse all <ChevronRight size={14} aria-hidden="true" />
            </button>
          </div>
          {rows.length === 0 ? (
            <div className="home-empty">
              <ImageIcon size={22} aria-hidden="true" />
              <strong>No Frames in your Vault yet</strong>
              <span>Import an image to start your visual library.</span>
            </div>
          ) : (
            <div className="home-rows" role="list" aria-label={countPhrase(placed, "Frame")}>
              {rowsNow.map((row, r) => {
                const weights = rowWeights(r, row.length);
                return (
                  <div key={r} className="home-row" data-row={r}>
                    {row.map((item, i) => (
                      <NibbetCard
                        key={item.id}
                        item={item}
                        folderName={folderName(item.frameId)}
                        selected={selected.has(item.id)}
                        variant="vault"
                        style={{ flexGrow: weights[i] ?? 1, flexBasis: 0 }}
                        firstScreen={!opened}
                        onOpen={() => handlers.onOpen(item)}
                        onToggle={() => handlers.onToggle(item)}
                        onContextMenu={(_: CardItem, e) => handlers.onContextMenu(item, e)}
                      />
                    ))}
                  </div>
                );
              })}
            </div>
          )}
          {opened ? (
            <PaginationFooter
              hasMore={library.hasMore}
              loaded={placed}
              loading={loading}
              noun="Frames"
              nounOne="Frame"
              total={library.visibleTotal}
              onLoadMore={desktop ? (source?: "auto" | "user") => void store.loader.loadMoreLibrary(source ?? "user") : undefined}
            />
          ) : null}
        </section>
      </div>
    </GalleryCanvas>
  );
}
