import { useAppStore, useDerived, useLibraryState } from "../../state/hooks";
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
  const s = useLibraryState();
  const d = useDerived();
  const h = useGalleryHandlers();
  return (
    <GalleryCanvas className="frames-canvas" {...h.canvas} scrollKey={listScrollKey(s)}>
      <FilterBar<FilterDraft>
        draft={s.filter}
        sourceChoice={s.sourceFilter}
        knownTags={s.knownTags}
        total={d.visibleTotal}
        applyFilter={(draft) => store.applyFilter(draft)}
        changeSourceFilter={(choice) => store.changeSourceFilter(choice)}
        clearFilters={() => store.clearFilters()}
      />
      <ColorStatusStrip
        hasColor={!!s.filter.color}
        paletteIndex={s.paletteIndex}
        colorResultsChanged={s.colorResultsChanged}
        onRefresh={() => store.refreshColors()}
      />
      <Gallery
        items={d.visibleItems}
        folderNameOf={h.folderNameOf}
        density={s.browsingMode.density}
        layout={s.browsingMode.layout}
        resultCount={d.resultCount}
        selectedIds={d.selectedIds}
        onOpen={h.onOpen}
        onToggle={h.onToggle}
        onContextMenu={h.onContextMenu}
        listGeneration={s.library.generation}
        onLoadAll={d.desktop ? () => store.loadLibraryToEnd() : undefined}
        onKeyboardMove={(item) => {
          // A single selection is where the arrow keys go on from.
          if (store.derived.selectedIds.length === 1) store.replaceSelection([item.id]);
        }}
      />
      <PaginationFooter
        hasMore={d.hasMore}
        loaded={d.visibleItems.length}
        loading={s.library.loading}
        noun="Frames"
        nounOne="Frame"
        total={d.visibleTotal}
        onLoadMore={d.desktop ? (source) => void store.loadMoreLibrary(source) : undefined}
      />
    </GalleryCanvas>
  );
}
