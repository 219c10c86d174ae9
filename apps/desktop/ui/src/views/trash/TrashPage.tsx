import { useEffect, useRef, useState } from "react";
import { ChoiceMenu } from "../../components/ChoiceMenu";
import { ChevronDown, Folder, ImageOff, LoaderCircle, Trash2 } from "lucide-react";
import type { Frame, Nibbet } from "../../api/types";
import { Modal } from "../../components/Modal";
import { applyFilter, emptyTrash, refreshColors, restoreFolder, restoreItem, setErrorNotice, setTrashSort } from "../../state/actions";
import { selectFolders, selectTrash } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { ColorControl } from "../frames/ColorControl";
import type { AssetSource } from "../gallery/assetSources";
import { PaginationFooter } from "../gallery/PaginationFooter";
import { useImageServices } from "../gallery/services";
import {
  deletedTimeText,
  emptyTrashText,
  filterEntries,
  formatCount,
  itemNoun,
  retentionLabel,
  shownCountText,
  trashEntries,
  trashStatus,
  type TrashEntry,
  type TrashTypeFilter,
} from "./trashModel";
import { useWholeTrashCount } from "./wholeTrash";
import "./trash.css";

const TYPE_FILTERS: readonly { value: TrashTypeFilter; label: string }[] = [
  { value: "all", label: "All items" },
  { value: "nibbets", label: "Nibbets" },
  { value: "frames", label: "Frames" },
];

// A trash row's picture: lazy, never dragged, one fallback per source, then a
// placeholder that stays (no retry of its own).
function TrashThumb({ item, name }: { item: Nibbet; name: string }) {
  const { sourcesFor, fallback } = useImageServices();
  const sources: AssetSource[] = sourcesFor(item, "gallery");
  const key = sources.map((s) => s.url).join("\n");
  const [at, setAt] = useState({ key, index: 0, url: sources[0]?.url ?? null });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const cur = at.key === key ? at : { key, index: 0, url: sources[0]?.url ?? null };
  if (cur !== at) setAt(cur);

  const onError = () => {
    const src = sources[cur.index];
    const nextSource = () => setAt({ key, index: cur.index + 1, url: sources[cur.index + 1]?.url ?? null });
    if (src?.relativePath && fallback && cur.url === src.url) {
      fallback(src.relativePath).then(
        (url) => {
          if (!live.current) return;
          if (url && url !== cur.url) setAt({ key, index: cur.index, url });
          else nextSource();
        },
        () => live.current && nextSource(),
      );
      return;
    }
    nextSource();
  };

  if (!cur.url) {
    return (
      <span className="trash-thumb trash-thumb-missing" role="img" aria-label={`${name} preview unavailable`}>
        <ImageOff size={16} aria-hidden="true" />
      </span>
    );
  }
  return (
    <img className="trash-thumb" src={cur.url} alt="" loading="lazy" decoding="async" draggable={false} onError={onError} />
  );
}

const TRASH_SORT_CHOICES = [
  { value: "newest", label: "Newest first" },
  { value: "oldest", label: "Oldest first" },
] as const;

function SortDisclosure({ sort, onSort }: { sort: "newest" | "oldest"; onSort: (s: "newest" | "oldest") => void }) {
  return (
    <ChoiceMenu
      label={
        <>
          Deleted date <ChevronDown size={14} aria-hidden="true" />
        </>
      }
      menuLabel="Deleted date"
      menuClassName="trash-sort-menu"
      choices={TRASH_SORT_CHOICES}
      value={sort}
      onChoose={onSort}
    />
  );
}

export function TrashPage() {
  const store = useAppStore();
  const trashSort = useAppState((s) => s.trashSort);
  const deletePolicy = useAppState((s) => s.deletePolicy);
  const trashLoading = useAppState((s) => s.trash.loading);
  const paletteIndex = useAppState((s) => s.paletteIndex);
  const filter = useAppState((s) => s.filter);
  const colorResultsChanged = useAppState((s) => s.colorResultsChanged);
  const foldersById = useDerived(selectFolders, (v) => v.foldersById);
  const trash = useDerived(selectTrash);
  const wholeCount = useWholeTrashCount();
  const [typeFilter, setTypeFilter] = useState<TrashTypeFilter>("all");
  const [restoring, setRestoring] = useState<ReadonlySet<string>>(new Set());
  const [emptying, setEmptying] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const frameNameFor = (id: string) => foldersById.get(id)?.name ?? "Vault";
  const entries = trashEntries<Nibbet, Frame>(trash.items, trash.folders, frameNameFor, trashSort);
  const shown = filterEntries(entries, typeFilter);
  const loaded = entries.length;
  const total = Math.max(trash.total, loaded);
  const retention = retentionLabel(deletePolicy);
  const status = trashStatus({ loading: trashLoading, loaded, shown: shown.length, total, wholeTrash: wholeCount });

  const restore = async (entry: TrashEntry<Nibbet, Frame>) => {
    setRestoring((prev) => new Set(prev).add(entry.key));
    try {
      if (entry.kind === "frame") await restoreItem(store, entry.item.id);
      else await restoreFolder(store, entry.folder.id);
    } catch (error) {
      try {
        setErrorNotice(store, error instanceof Error ? error.message : String(error));
      } catch {
        // A failing report must not keep the row pending.
      }
    } finally {
      setRestoring((prev) => {
        const next = new Set(prev);
        next.delete(entry.key);
        return next;
      });
    }
  };

  const empty = async () => {
    if (wholeCount === 0 || emptying) return;
    setEmptying(true);
    try {
      await emptyTrash(store);
      setConfirming(false);
    } catch {
      // The library state reports the failure; the confirmation stays open.
    } finally {
      setEmptying(false);
    }
  };

  const pending = paletteIndex?.pending ?? 0;
  const loadMore = store.desktop
    ? (source?: "auto" | "user") => void store.loader.loadMoreTrash(source ?? "user")
    : undefined;

  return (
    <section className="trash-page" aria-labelledby="trash-title">
      <header className="page-bar trash-bar">
        <div className="page-titles">
          <h1 id="trash-title" className="page-title">
            Trash
          </h1>
          <p className="page-subtitle">
            {formatCount(total)} {itemNoun(total)}
            {retention.trim() ? ` · ${retention}` : ""}
          </p>
        </div>
        <div className="page-actions">
          <SortDisclosure sort={trashSort} onSort={(sort) => setTrashSort(store, sort)} />
          <button
            type="button"
            className="button trash-empty-button"
            disabled={wholeCount === 0 || emptying}
            onClick={() => setConfirming(true)}
          >
            <Trash2 size={14} aria-hidden="true" />
            {emptying ? "Emptying…" : "Empty Trash"}
          </button>
        </div>
      </header>

      <div className="trash-body">
        <div className="trash-color-row">
          <ColorControl color={filter.color} onApply={(color) => applyFilter(store, { ...filter, color })} />
          {filter.color && pending > 0 ? (
            <span className="trash-color-status" role="status">
              Colors are still being extracted · {formatCount(pending)} remaining
            </span>
          ) : null}
          {filter.color && colorResultsChanged ? (
            <span className="trash-color-status" role="status">
              More color results available
              <button type="button" className="button" onClick={() => refreshColors(store)}>
                Refresh
              </button>
            </span>
          ) : null}
        </div>

        <div className="trash-type-row">
          <div className="segmented" role="group" aria-label="Filter Trash by item type">
            {TYPE_FILTERS.map((f) => (
              <button
                key={f.value}
                type="button"
                className="toolbar-button"
                aria-pressed={typeFilter === f.value}
                onClick={() => setTypeFilter(f.value)}
              >
                {f.label}
              </button>
            ))}
          </div>
          <span className="trash-count">{shownCountText(typeFilter, loaded, total, shown.length)}</span>
        </div>

        {shown.length > 0 ? (
          <table className="trash-table" aria-label="Deleted items">
            <thead>
              <tr>
                <th scope="col">
                  <span className="trash-sr-only">Preview</span>
                </th>
                <th scope="col">Name</th>
                <th scope="col">Type</th>
                <th scope="col">From</th>
                <th scope="col">Deleted</th>
                <th scope="col">Action</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((entry) => {
                const busy = restoring.has(entry.key);
                return (
                  <tr key={entry.key} data-entry-key={entry.key}>
                    <td className="trash-thumb-cell">
                      {entry.kind === "frame" ? (
                        <TrashThumb item={entry.item} name={entry.name} />
                      ) : (
                        <span className="trash-thumb trash-thumb-folder" aria-hidden="true">
                          <Folder size={16} />
                        </span>
                      )}
                    </td>
                    <td className="trash-name" title={entry.name}>
                      {entry.name}
                    </td>
                    <td>
                      <span className="trash-badge" data-kind={entry.kind}>
                        {entry.kind === "frame" ? "Frame" : "Nibbet"}
                      </span>
                    </td>
                    <td className="trash-origin" title={entry.origin}>
                      {entry.origin}
                    </td>
                    <td>
                      <time dateTime={entry.deletedAt}>{deletedTimeText(entry.deletedAt)}</time>
                    </td>
                    <td>
                      <button
                        type="button"
                        className="button"
                        disabled={busy}
                        aria-label={busy ? `Restoring ${entry.name}` : `Restore ${entry.name}`}
                        onClick={() => void restore(entry)}
                      >
                        {busy ? "Restoring…" : "Restore"}
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ) : null}

        <PaginationFooter
          hasMore={trash.hasMore}
          loaded={loaded}
          loading={trashLoading}
          noun="items"
          nounOne="item"
          total={total}
          onLoadMore={loadMore}
        />

        {status === "loading" ? (
          <div className="trash-status" aria-live="polite">
            <LoaderCircle className="spin" size={18} aria-hidden="true" />
            <strong>Loading Trash</strong>
            <span>Your active library remains available.</span>
          </div>
        ) : null}
        {status === "empty" || status === "no-match" ? (
          <div className="trash-status">
            <Trash2 size={22} aria-hidden="true" />
            {status === "empty" ? (
              <>
                <strong>Trash is empty</strong>
                <span>Deleted Frames and Nibbets will appear here.</span>
              </>
            ) : (
              <>
                <strong>No matching items</strong>
                <span>Choose another item type to see deleted work.</span>
              </>
            )}
          </div>
        ) : null}
      </div>

      {confirming ? (
        <Modal title="Empty Trash?" onClose={() => !emptying && setConfirming(false)}>
          <p className="modal-text">{emptyTrashText(wholeCount)}</p>
          <div className="form-actions">
            <button type="button" className="button" disabled={emptying} onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="button button-danger trash-confirm"
              data-modal-preferred-focus
              disabled={emptying}
              onClick={() => void empty()}
            >
              {emptying ? "Emptying…" : "Empty Trash"}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
