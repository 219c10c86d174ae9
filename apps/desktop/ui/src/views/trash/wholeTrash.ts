// How much the trash holds, whatever filter is set. The trash list's total is
// the total of the filtered query, so a search that matches nothing would
// disable "Empty Trash" and its confirmation would name too small a number,
// although the command empties everything.
import { useEffect, useState } from "react";
import * as api from "../../api/client";
import { filterKeyCount } from "../../api/filter";
import { selectFilter, selectTrash } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";

export interface TrashCountInput {
  readonly desktop: boolean;
  /** Keys present in the normalised filter (search text and source included). */
  readonly filterKeys: number;
  readonly trashTotal: number;
  readonly trashedFolders: number;
  /** Trashed demo items, in the sample library. */
  readonly demoTrashed: number;
}

// The count when the state already knows it, or null when it must be asked for.
export function knownWholeTrashCount(c: TrashCountInput): number | null {
  if (!c.desktop) return c.demoTrashed;
  if (c.filterKeys === 0) return c.trashTotal + c.trashedFolders;
  return null;
}

export function useWholeTrashCount(): number {
  const desktop = useAppStore().desktop;
  const filterKeys = useDerived(selectFilter, filterKeyCount);
  const demoTrashed = useDerived(selectTrash, (v) => (desktop ? 0 : v.items.length));
  const trashTotal = useAppState((s) => s.trash.total);
  const trashedFolders = useAppState((s) => s.trashedFrames.length);
  const revision = useAppState((s) => s.revision);
  const known = knownWholeTrashCount({ desktop, filterKeys, trashTotal, trashedFolders, demoTrashed });
  const [asked, setAsked] = useState<number | null>(null);

  useEffect(() => {
    if (known !== null) return;
    let live = true;
    api.listNibbetPage({ trashed: true, limit: 1 }).then(
      (page) => live && setAsked(page.total + trashedFolders),
      () => live && setAsked(null),
    );
    return () => {
      live = false;
    };
  }, [known, trashTotal, trashedFolders, revision]);

  // Until the answer comes, the filtered total is the best lower bound.
  return known ?? Math.max(asked ?? 0, trashTotal + trashedFolders);
}
