// Operations on the selection of the list the user looks at.
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { selectFilter, selectScopeKey, selectSelected, selectShownList } from "../derive";
import * as sel from "../selection";
import type { AppStore } from "../store";

export function clearSelection(store: AppStore): void {
  store.set({ selection: sel.clearedSelection(selectScopeKey(store.state)) });
}

export function toggleSelection(store: AppStore, id: string): void {
  const s = store.state;
  store.set({ selection: sel.toggle(s.selection, selectScopeKey(s), selectShownList(s).matchingIds, id) });
}

// `matching` is what a marquee ran over; the current list by default.
export function replaceSelection(
  store: AppStore,
  ids: readonly string[],
  matching: readonly string[] = selectShownList(store.state).matchingIds,
): void {
  store.set({ selection: sel.replaceMany(selectScopeKey(store.state), ids, matching) });
}

// A right-click on a selected card acts on the whole selection, else on that card.
export function contextTargetIds(store: AppStore, cardId: string): string[] {
  const chosen = selectSelected(store.state).selectedIds;
  return chosen.includes(cardId) ? chosen : [cardId];
}

// What Previous and Next of the detail view run over: the loaded selected
// items when the shown one is among several of them, else the current list.
export function detailNavigationList(store: AppStore, shownId: string | null): Nibbet[] {
  const { currentList } = selectShownList(store.state);
  const chosen = new Set(selectSelected(store.state).selectedIds);
  const loadedSelected = currentList.filter((item) => chosen.has(item.id));
  if (shownId !== null && chosen.has(shownId) && loadedSelected.length > 1) return loadedSelected;
  return currentList;
}

export async function selectAllMatching(store: AppStore): Promise<void> {
  const s = store.state;
  const key = selectScopeKey(s);
  if (!store.desktop) {
    store.set({ selection: sel.selectAll(key, selectShownList(s).matchingIds) });
    return;
  }
  try {
    const ids = await api.listNibbetIds({
      expectedPaletteRevision: s.filter.color
        ? s.activeView === "trash"
          ? s.trash.paletteRevision
          : s.library.paletteRevision
        : null,
      frameId: s.activeView === "home" ? s.selectedFrameId : null,
      includeDescendants:
        s.activeView === "home" && s.selectedFrameId !== null ? s.navigator.includeDescendants : false,
      trashed: s.activeView === "trash",
      query: s.query,
      sourceFilter: s.sourceFilter,
      filter: selectFilter(s),
      sortMode: s.sortMode,
    });
    // The user may have moved on while the ids came.
    if (selectScopeKey(store.state) !== key) return;
    store.set({ selection: sel.selectAll(key, ids) });
  } catch (error) {
    store.set({ errorNotice: api.errorText(error) });
  }
}
