import { Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import * as api from "./api/client";
import type { Nibbet } from "./api/types";
import { desktopBridge } from "./bridge";
import { useAppLifecycle, useAppStore, useDerived, useLibraryState } from "./state/hooks";
import { DetailView } from "./views/detail/DetailView";
import { ContextMenuHost } from "./views/contextMenu/ContextMenuHost";
import { DragProvider, useArmedTarget, useDragPress } from "./views/dnd/DragProvider";
import { draggableFolder } from "./views/dnd/model";
import { SortMenu } from "./views/frames/SortMenu";
import {
  AssetFallback,
  AssetVersions,
  SVG_MIME,
  assetKey,
  assetSources,
  type AssetItem,
  type FallbackDeps,
  type SourcePurpose,
} from "./views/gallery/assetSources";
import { CanvasZoom, LayoutSwitch } from "./views/gallery/PageActions";
import { ImageServicesContext, type ImageServices } from "./views/gallery/services";
import { HomePage } from "./views/home/HomePage";
import { CoreOverlays } from "./views/notices/CoreOverlays";
import { pageSubtitle, pageTitle } from "./views/shell/folderTree";
import { formatBinding } from "./shortcuts/shortcuts";
import { PageBar } from "./views/shell/PageBar";
import { Sidebar } from "./views/shell/Sidebar";
import { WindowBar } from "./views/shell/WindowBar";
import { lazyView } from "./lazyView";

// The first screen is the Vault home; the other pages and the folder dialog
// load after it, so that the first cards wait for less code.
const FramesPage = lazyView(() => import("./views/frames/FramesPage").then((m) => m.FramesPage));
const TrashPage = lazyView(() => import("./views/trash/TrashPage").then((m) => m.TrashPage));
const SettingsPage = lazyView(() => import("./views/settings/SettingsPage").then((m) => m.SettingsPage));
const FolderNameModal = lazyView(() => import("./views/shell/FolderNameModal").then((m) => m.FolderNameModal));

/** Fetches the code of the views the first screen does not show. */
export function preloadViews(): Promise<unknown> {
  return Promise.all([FramesPage, TrashPage, SettingsPage, FolderNameModal].map((v) => v.preload()));
}

/** The id of the global search field; the search shortcut focuses it. */
export const GLOBAL_SEARCH_ID = "nibbet-global-search";

// Sideways swipes must never navigate the web view back or forward.
function useNoHorizontalSwipe() {
  useEffect(() => {
    const onWheel = (e: WheelEvent) => {
      if (e.cancelable && Math.abs(e.deltaX) > Math.abs(e.deltaY)) e.preventDefault();
    };
    window.addEventListener("wheel", onWheel, { capture: true, passive: false });
    return () => window.removeEventListener("wheel", onWheel, { capture: true });
  }, []);
}

// What the fallback reads from the store, at the moment of each call.
function fallbackDeps(store: ReturnType<typeof useAppStore>): FallbackDeps {
  return {
    loadedItems: () => {
      const s = store.state;
      return [...s.library.items, ...s.trash.items, ...s.recentItems];
    },
    assetDataUrl: (p) => (api.isDesktopMode() ? api.assetDataUrl(p) : Promise.reject(new Error("demo"))),
    ensureSvgPreview: (a) => api.ensureSvgPreview(a.id, a.maxEdge, a.requestId, a.repair),
    assetUrl: (p) => api.assetUrl(store.state.assetRoot, p),
    newRequestId: () => crypto.randomUUID(),
  };
}

function useImageServices(): ImageServices {
  const store = useAppStore();
  const assetRoot = useLibraryState().assetRoot;
  const [fallback] = useState(() => new AssetFallback(fallbackDeps(store)));
  const [versions] = useState(() => new AssetVersions());
  // The fallback and its cache live as long as the app; another store only
  // changes where it reads.
  useEffect(() => fallback.setDeps(fallbackDeps(store)), [fallback, store]);
  // Only SVG items have files that are rendered again under the same paths.
  useEffect(
    () =>
      api.onLibraryFilesRewritten((id) => {
        const s = store.state;
        const item = [...s.library.items, ...s.trash.items, ...s.recentItems, s.openItem, s.previewItem].find((i) => i?.id === id);
        if (!item) versions.bump(id);
        else if (item.mimeType === SVG_MIME) versions.bump(assetKey(item));
      }),
    [store, versions],
  );
  // New tokens after a rewrite: new URLs for the items whose files changed.
  const tokens = useSyncExternalStore(versions.subscribe, () => versions.current);
  return useMemo(
    () => ({
      sourcesFor: (item: AssetItem, purpose: SourcePurpose) =>
        assetSources(item, purpose, {
          urlOf: (p, version) => api.versionedAssetUrl(assetRoot, p, version),
          cache: fallback.cache,
          versions: tokens,
        }),
      fallback: (p: string) => (api.isDesktopMode() ? fallback.resolve(p) : Promise.resolve(undefined)),
    }),
    [assetRoot, fallback, tokens],
  );
}

function Workspace() {
  const store = useAppStore();
  const s = useLibraryState();
  const d = useDerived();
  const showBar = s.activeView === "home" || s.activeView === "frames";
  const selectedFolder = s.selectedFrameId ? (d.foldersById.get(s.selectedFrameId) ?? null) : null;
  const bar = {
    view: s.activeView,
    selectedFolderName: s.selectedFrameId ? (selectedFolder?.name ?? "") : null,
    selectedCount: d.selectedCount,
    total: d.framesTotal,
    folders: d.folderCount,
  };
  return (
    <main className="workspace">
      {showBar ? (
        <PageBar
          title={pageTitle(bar)}
          subtitle={pageSubtitle(bar)}
          actions={
            <>
              <CanvasZoom density={s.browsingMode.density} onDensity={(density) => store.setBrowsingMode({ density })} />
              <LayoutSwitch layout={s.browsingMode.layout} onLayout={(layout) => store.setBrowsingMode({ layout })} />
              <SortMenu sortMode={s.sortMode} onSort={(mode) => store.setSortMode(mode)} />
            </>
          }
        />
      ) : null}
      <div className="page-content" data-page={d.pageChoice}>
        {d.pageChoice === "vault-home" ? <HomePage /> : null}
        <Suspense fallback={null}>
          {d.pageChoice === "frames" ? <FramesPage /> : null}
          {d.pageChoice === "trash" ? <TrashPage /> : null}
          {d.pageChoice === "settings" ? <SettingsPage /> : null}
        </Suspense>
      </div>
    </main>
  );
}

function Shell() {
  const store = useAppStore();
  const s = useLibraryState();
  const d = useDerived();
  const armedTarget = useArmedTarget();
  const pressForDrag = useDragPress();
  const bridge = desktopBridge();
  // Only narrow windows fold the sidebar away (shell.css); there this opens it over the page.
  const [sidebarOpen, setSidebarOpen] = useState(false);

  const back = () => {
    const st = store.state;
    if (st.selectedFrameId) {
      const folder = store.derived.foldersById.get(st.selectedFrameId);
      store.selectFolder(folder?.parentId ?? null);
    } else if (st.activeView !== "home") {
      store.changeView("home");
    }
  };

  const createFolder = async (parentId: string | null, name: string) => {
    const frame = await api.createFrame(parentId, name);
    if (parentId) store.setExpanded(parentId, true);
    store.selectFolder(frame.id);
    store.closeDetail();
    store.closeFolderModal();
    await store.refreshLibrary();
  };

  return (
    <div className="app-frame" data-mode={bridge ? "desktop" : "demo"} data-sidebar-open={sidebarOpen ? "true" : "false"}>
      <WindowBar
        desktop={!!bridge}
        query={s.query}
        onQuery={(q) => store.setQuery(q)}
        searchHint={formatBinding(s.settings.shortcuts.search)}
        searchId={GLOBAL_SEARCH_ID}
        onBack={back}
        onNewFolder={() => store.openFolderModal(s.selectedFrameId)}
        onImport={() => void store.importFromPicker()}
        onStartDragging={() => void desktopBridge()?.startDragging().catch(() => undefined)}
        sidebarOpen={sidebarOpen}
        onToggleSidebar={() => setSidebarOpen((open) => !open)}
      />
      <Sidebar
        view={s.activeView}
        selectedFrameId={s.selectedFrameId}
        folders={d.foldersShown}
        expandedIds={s.navigator.expandedIds}
        totalOf={(f) => d.sidebarCounts[f.id] ?? 0}
        framesTotal={d.framesTotal}
        trashCount={d.sidebarTrashCount}
        armedTarget={armedTarget}
        trashState={s.trashRowState}
        onView={(view) => {
          setSidebarOpen(false);
          store.changeView(view);
        }}
        onSelectFolder={(id) => {
          setSidebarOpen(false);
          store.selectFolder(id);
        }}
        onToggleFolder={(id) => store.setExpanded(id, !s.navigator.expandedIds.includes(id))}
        onNewFolder={() => store.openFolderModal(null)}
        onPressForDrag={pressForDrag}
        canDrag={(f) => draggableFolder(s.frames, s.defaultFrameId, f.id) !== null}
      />
      <Workspace />
      <DetailView />
      <Suspense fallback={null}>
        {s.folderModal ? (
          <FolderNameModal
            key={s.folderModal.parentId ?? ""}
            parentId={s.folderModal.parentId}
            onClose={() => store.closeFolderModal()}
            onCreate={createFolder}
          />
        ) : null}
      </Suspense>
      <CoreOverlays />
    </div>
  );
}

export function App() {
  useAppLifecycle();
  useNoHorizontalSwipe();
  const services = useImageServices();
  const firstImageUrl = (item: Nibbet) => services.sourcesFor(item, "gallery")[0]?.url;
  return (
    <ImageServicesContext.Provider value={services}>
      <DragProvider firstImageUrl={firstImageUrl}>
        <ContextMenuHost>
          <Shell />
        </ContextMenuHost>
      </DragProvider>
    </ImageServicesContext.Provider>
  );
}
