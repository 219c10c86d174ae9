import { applyFilter, changeSourceFilter, clearFilters, refreshColors, replaceSelection } from "../../state/actions";
import { selectLibrary, selectSelected } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import type { FilterDraft } from "../../api/types";
import { Gallery } from "../gallery/Gallery";
import { GalleryCanvas } from "../gallery/GalleryCanvas";
import { PaginationFooter } from "../gallery/PaginationFooter";
import { useGalleryHandlers } from "../gallery/useGalleryHandlers";
import { ColorStatusStrip } from "./ColorStatusStrip";
import { FilterBar } from "./FilterBar";
import { listScrollKey } from "./filterModel";

// All items, or the selected folder's, under the filter bar.
export function FramesPage() {
  const store = useAppStore();
  const filter = useAppState((s) => s.filter);
  const sourceFilter = useAppState((s) => s.sourceFilter);
  const query = useAppState((s) => s.query);
  const knownTags = useAppState((s) => s.knownTags);
  const paletteIndex = useAppState((s) => s.paletteIndex);
  const colorResultsChanged = useAppState((s) => s.colorResultsChanged);
  const browsingMode = useAppState((s) => s.browsingMode);
  const generation = useAppState((s) => s.library.generation);
  const loading = useAppState((s) => s.library.loading);
  const library = useDerived(selectLibrary);
  const selectedIds = useDerived(selectSelected, (v) => v.selectedIds);
  const h = useGalleryHandlers();
  const desktop = store.desktop;
  return (
    <GalleryCanvas className="frames-canvas" {...h.canvas} scrollKey={listScrollKey({ filter, sourceFilter, query })}>
      <FilterBar<FilterDraft>
        draft={filter}
        sourceChoice={sourceFilter}
        knownTags={knownTags}
        total={library.visibleTotal}
        applyFilter={(draft) => applyFilter(store, draft)}
        changeSourceFilter={(choice) => changeSourceFilter(store, choice)}
        clearFilters={() => clearFilters(store)}
      />
      <ColorStatusStrip
        hasColor={!!filter.color}
        paletteIndex={paletteIndex}
        colorResultsChanged={colorResultsChanged}
        onRefresh={() => refreshColors(store)}
      />
      <Gallery
        items={library.visibleItems}
        folderNameOf={h.folderNameOf}
        density={browsingMode.density}
        layout={browsingMode.layout}
        resultCount={library.framesTotal}
        selectedIds={selectedIds}
        onOpen={h.onOpen}
        onToggle={h.onToggle}
        onContextMenu={h.onContextMenu}
        listGeneration={generation}
        onLoadAll={desktop ? () => store.loader.loadLibraryToEnd() : undefined}
        onKeyboardMove={(item) => {
          // A single selection is where the arrow keys go on from.
          if (selectSelected(store.state).selectedIds.length === 1) replaceSelection(store, [item.id]);
        }}
      />
      <PaginationFooter
        hasMore={library.hasMore}
        loaded={library.visibleItems.length}
        loading={loading}
        noun="Frames"
        nounOne="Frame"
        total={library.visibleTotal}
        onLoadMore={desktop ? (source) => void store.loader.loadMoreLibrary(source) : undefined}
      />
    </GalleryCanvas>
  );
}
