// Operations on the selection of the list the user looks at.
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import * as sel from "../selection";
import type { AppStore } from "../store";

export function clearSelection(store: AppStore): void {
  store.set({ selection: sel.clearedSelection(store.derived.scopeKey) });
}

export function toggleSelection(store: AppStore, id: string): void {
  const d = store.derived;
  store.set({ selection: sel.toggle(store.state.selection, d.scopeKey, d.matchingIds, id) });
}

export function replaceSelection(store: AppStore, ids: readonly string[], matching: readonly string[]): void {
  store.set({ selection: sel.replaceMany(store.derived.scopeKey, ids, matching) });
}

// A right-click on a selected card acts on the whole selection, else on that card.
export function contextTargetIds(store: AppStore, cardId: string): string[] {
  const chosen = store.derived.selectedIds;
  return chosen.includes(cardId) ? chosen : [cardId];
}

// What Previous and Next of the detail view run over: the loaded selected
// items when the shown one is among several of them, else the current list.
export function detailNavigationList(store: AppStore, shownId: string | null): Nibbet[] {
  const d = store.derived;
  const chosen = new Set(d.selectedIds);
  const loadedSelected = d.currentList.filter((item) => chosen.has(item.id));
  if (shownId !== null && chosen.has(shownId) && loadedSelected.length > 1) return loadedSelected;
  return d.currentList;
}

export async function selectAllMatching(store: AppStore): Promise<void> {
  const d = store.derived;
  if (!store.desktop) {
    store.set({ selection: sel.selectAll(d.scopeKey, d.matchingIds) });
    return;
  }
  const s = store.state;
  const key = d.scopeKey;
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
      filter: store.normalizedFilter(),
      sortMode: s.sortMode,
    });
    // The user may have moved on while the ids came.
    if (store.derived.scopeKey !== key) return;
    store.set({ selection: sel.selectAll(key, ids) });
  } catch (error) {
    store.set({ errorNotice: api.errorText(error) });
  }
}
