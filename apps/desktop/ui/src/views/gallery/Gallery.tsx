import type { CSSProperties, MouseEvent } from "react";
import { ImageIcon } from "lucide-react";
import { countPhrase } from "../../components/counts";
import { useWindowWidth } from "../../components/useWindowWidth";
import { NibbetCard, type CardItem } from "./Card";
import {
  GRID_ROW_HEIGHT,
  GALLERY_MIN_HEIGHT,
  NARROW_GALLERY_WIDTH,
  columnCount,
  dealMasonry,
  shownLayout,
  type Density,
} from "./layout";
import "./gallery.css";

// One style object per card height (the heights come from a small fixed
// table): a memoised card then sees equal props on every render of a long
// list, and appending a page renders only the new cards.
const heightStyles = new Map<number, CSSProperties>();
function heightStyle(height: number): CSSProperties {
  let style = heightStyles.get(height);
  if (!style) heightStyles.set(height, (style = { height }));
  return style;
}

export interface GalleryProps<T extends CardItem> {
  items: readonly T[];
  folderNameOf: (item: T) => string;
  density: Density;
  layout: string;
  resultCount?: number;
  selectedIds: readonly string[];
  onOpen: (item: T) => void;
  onToggle: (item: T) => void;
  onContextMenu?: (item: T, e: MouseEvent<HTMLElement>) => void;
}

export function Gallery<T extends CardItem>(props: GalleryProps<T>) {
  const { items, density, selectedIds } = props;
  const width = useWindowWidth();
  if (items.length === 0) {
    return (
      <div className="gallery-empty" role="status">
        <ImageIcon size={28} aria-hidden="true" />
        <strong>No Frames yet</strong>
        <span>Import an image or save one from Capture Mode.</span>
      </div>
    );
  }
  const layout = shownLayout(props.layout);
  const columns = columnCount(density, width);
  const narrow = width <= NARROW_GALLERY_WIDTH;
  const selected = new Set(selectedIds);
  const n = props.resultCount ?? items.length;
  const card = (item: T, height?: number) => (
    <NibbetCard
      key={item.id}
      item={item}
      folderName={props.folderNameOf(item)}
      selected={selected.has(item.id)}
      style={height === undefined ? undefined : heightStyle(height)}
      onOpen={props.onOpen as (item: CardItem) => void}
      onToggle={props.onToggle as (item: CardItem) => void}
      onContextMenu={props.onContextMenu as ((item: CardItem, e: MouseEvent<HTMLElement>) => void) | undefined}
    />
  );
  const common = {
    className: `gallery gallery-${layout}${narrow ? " gallery-narrow" : ""}`,
    role: "list",
    "aria-label": countPhrase(n, "Frame"),
    "data-density": density,
    "data-layout": layout,
    style: { minHeight: GALLERY_MIN_HEIGHT[density], "--columns": columns } as CSSProperties,
  };
  if (layout === "grid") {
    return (
      <div {...common} style={{ ...common.style, gridAutoRows: GRID_ROW_HEIGHT[density] }}>
        {items.map((item) => card(item))}
      </div>
    );
  }
  const dealt = dealMasonry(items, columns, density);
  if (narrow) {
    // CSS columns flow the dealt columns one after another in document order.
    return <div {...common}>{dealt.flat().map((cell) => card(cell.item, cell.height))}</div>;
  }
  return (
    <div {...common}>
      {dealt.map((column, i) => (
        <div className="gallery-column" key={i} role="presentation">
          {column.map((cell) => card(cell.item, cell.height))}
        </div>
      ))}
    </div>
  );
}
