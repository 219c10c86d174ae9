import { memo, type CSSProperties, type MouseEvent } from "react";
import { Check } from "lucide-react";
import type { AssetItem } from "./assetSources";
import { AssetImage } from "./AssetImage";
import { toneOf } from "./layout";
import { useImageServices } from "./services";

export interface CardItem extends AssetItem {
  title?: string | null;
}

export interface NibbetCardProps {
  item: CardItem;
  folderName: string;
  selected: boolean;
  variant?: "gallery" | "vault";
  style?: CSSProperties | undefined;
  /** Mounted with the first screen, in view: its picture starts without a measure of the page. */
  firstScreen?: boolean;
  onOpen: (item: CardItem) => void;
  onToggle: (item: CardItem) => void;
  onContextMenu?: ((item: CardItem, e: MouseEvent<HTMLElement>) => void) | undefined;
}

export function cardTitle(item: { title?: string | null }): string {
  return item.title?.trim() || "Untitled Frame";
}

// The name holds the words the card shows, its title and its folder, in
// that order, so a spoken command that names them finds the card.
export function cardButtonLabel(title: string, selected: boolean, folderName?: string): string {
  const shown = folderName ? `${title}, ${folderName}` : title;
  return selected
    ? `Selected: ${shown}. Click to preview; Shift-click to deselect.`
    : `${shown}. Click to preview; Shift-click to select.`;
}

// Memoised: a page appended to a long list re-renders only the new cards, as
// long as the handlers handed in are stable.
export const NibbetCard = memo(function NibbetCard({ item, folderName, selected, variant = "gallery", style, firstScreen = false, onOpen, onToggle, onContextMenu }: NibbetCardProps) {
  const { sourcesFor } = useImageServices();
  const title = cardTitle(item);
  const tone = toneOf(item.id);
  return (
    <div
      className="nibbet-card"
      role="listitem"
      data-nibbet-id={item.id}
      data-selected={selected ? "true" : "false"}
      data-tone={tone}
      data-variant={variant}
      aria-label={`${title} in ${folderName}`}
      style={style}
      onContextMenu={(e) => {
        if (!onContextMenu) return;
        e.preventDefault();
        onContextMenu(item, e);
      }}
    >
      <button
        type="button"
        className="nibbet-card-button"
        aria-pressed={selected}
        aria-label={cardButtonLabel(title, selected, folderName)}
        onClick={(e) => {
          if (e.shiftKey) onToggle(item);
          else onOpen(item);
        }}
      >
        <AssetImage className="nibbet-card-image" sources={sourcesFor(item, "gallery")} tone={tone} alt={title} paced shown={firstScreen} />
        <span className="nibbet-card-bar">
          <span className="nibbet-card-title">{title}</span>{" "}
          <span className="nibbet-card-folder">{folderName}</span>
        </span>
        {selected ? (
          <span className="nibbet-card-check" aria-hidden="true">
            <Check size={14} strokeWidth={3} />
          </span>
        ) : null}
      </button>
    </div>
  );
});
