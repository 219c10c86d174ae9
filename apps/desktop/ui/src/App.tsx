import { Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import * as api from "./api/client";
import type { Nibbet } from "./api/types";
import { desktopBridge } from "./bridge";
import { changeView, closeDetail, closeFolderModal, openFolderModal, selectFolder, setQuery, setSortMode } from "./state/actions";
import { selectFolders, selectLibrary, selectPage, selectSelected, selectTrash } from "./state/derive";
import { useAppLifecycle, useAppState, useAppStore, useDerived } from "./state/hooks";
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
import { useFirstScreenShown } from "./views/shell/firstScreen";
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
  const assetRoot = useAppState((s) => s.assetRoot);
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
  const view = useAppState((s) => s.activeView);
  const selectedFrameId = useAppState((s) => s.selectedFrameId);
  const browsingMode = useAppState((s) => s.browsingMode);
  const sortMode = useAppState((s) => s.sortMode);
  const folders = useDerived(selectFolders);
  const selectedCount = useDerived(selectSelected, (v) => v.selectedCount);
  const framesTotal = useDerived(selectLibrary, (v) => v.framesTotal);
  const page = useDerived(selectPage);
  const showBar = view === "home" || view === "frames";
  const selectedFolder = selectedFrameId ? (folders.foldersById.get(selectedFrameId) ?? null) : null;
  const bar = {
    view,
    selectedFolderName: selectedFrameId ? (selectedFolder?.name ?? "") : null,
    selectedCount,
    total: framesTotal,
    folders: folders.folderCount,
  };
  return (
    <main className="workspace">
      {showBar ? (
        <PageBar
          title={pageTitle(bar)}
          subtitle={pageSubtitle(bar)}
          actions={
            <>
              <CanvasZoom
                density={browsingMode.density}
                onDensity={(density) => store.preferences.setBrowsingMode({ density })}
              />
              <LayoutSwitch
                layout={browsingMode.layout}
                onLayout={(layout) => store.preferences.setBrowsingMode({ layout })}
              />
              <SortMenu sortMode={sortMode} onSort={(mode) => setSortMode(store, mode)} />
            </>
          }
        />
      ) : null}
      <div className="page-content" data-page={page}>
        {page === "vault-home" ? <HomePage /> : null}
        <Suspense fallback={null}>
          {page === "frames" ? <FramesPage /> : null}
          {page === "trash" ? <TrashPage /> : null}
          {page === "settings" ? <SettingsPage /> : null}
        </Suspense>
      </div>
    </main>
  );
}

// The sidebar reads only what it shows, so that a change elsewhere (a card
// selected, a page loaded) leaves it as it is.
function ShellSidebar({ onNavigate }: { onNavigate: () => void }) {
  const store = useAppStore();
  const view = useAppState((s) => s.activeView);
  const selectedFrameId = useAppState((s) => s.selectedFrameId);
  const expandedIds = useAppState((s) => s.navigator.expandedIds);
  const trashRowState = useAppState((s) => s.trashRowState);
  const frames = useAppState((s) => s.frames);
  const defaultFrameId = useAppState((s) => s.defaultFrameId);
  const { foldersShown, sidebarCounts } = useDerived(selectFolders);
  const framesTotal = useDerived(selectLibrary, (v) => v.framesTotal);
  const trashCount = useDerived(selectTrash, (v) => v.sidebarTrashCount);
  const armedTarget = useArmedTarget();
  const pressForDrag = useDragPress();
  return (
    <Sidebar
      view={view}
      selectedFrameId={selectedFrameId}
      folders={foldersShown}
      expandedIds={expandedIds}
      totalOf={(f) => sidebarCounts[f.id] ?? 0}
      framesTotal={framesTotal}
      trashCount={trashCount}
      armedTarget={armedTarget}
      trashState={trashRowState}
      onView={(next) => {
        onNavigate();
        changeView(store, next);
      }}
      onSelectFolder={(id) => {
        onNavigate();
        selectFolder(store, id);
      }}
      onToggleFolder={(id) => store.preferences.setExpanded(id, !expandedIds.includes(id))}
      onNewFolder={() => openFolderModal(store, null)}
      onPressForDrag={pressForDrag}
      canDrag={(f) => draggableFolder(frames, defaultFrameId, f.id) !== null}
    />
  );
}

function Shell() {
  const store = useAppStore();
  const query = useAppState((s) => s.query);
  const searchBinding = useAppState((s) => s.settings.shortcuts.search);
  const folderModal = useAppState((s) => s.folderModal);
  const bridge = desktopBridge();
  const shown = useFirstScreenShown();
  // Only narrow windows fold the sidebar away (shell.css); there this opens it over the page.
  const [sidebarOpen, setSidebarOpen] = useState(false);

  const back = () => {
    const st = store.state;
    if (st.selectedFrameId) {
      const folder = selectFolders(st).foldersById.get(st.selectedFrameId);
      selectFolder(store, folder?.parentId ?? null);
    } else if (st.activeView !== "home") {
      changeView(store, "home");
    }
  };

  const createFolder = async (parentId: string | null, name: string) => {
    const frame = await api.createFrame(parentId, name);
    if (parentId) store.preferences.setExpanded(parentId, true);
    selectFolder(store, frame.id);
    closeDetail(store);
    closeFolderModal(store);
    await store.loader.refreshLibrary();
  };

  return (
    <div className="app-frame" data-mode={bridge ? "desktop" : "demo"} data-sidebar-open={sidebarOpen ? "true" : "false"}>
      <WindowBar
        desktop={!!bridge}
        query={query}
        onQuery={(q) => setQuery(store, q)}
        searchHint={formatBinding(searchBinding)}
        searchId={GLOBAL_SEARCH_ID}
        onBack={back}
        onNewFolder={() => openFolderModal(store, store.state.selectedFrameId)}
        onImport={() => void store.imports.importFromPicker()}
        onStartDragging={() => void desktopBridge()?.startDragging().catch(() => undefined)}
        sidebarOpen={sidebarOpen}
        onToggleSidebar={() => setSidebarOpen((open) => !open)}
      />
      {/* Until the first screen is painted, the sidebar's place stays empty (firstScreen.ts). */}
      {shown ? <ShellSidebar onNavigate={() => setSidebarOpen(false)} /> : <aside id="app-sidebar" className="sidebar" />}
      <Workspace />
      <DetailView />
      <Suspense fallback={null}>
        {folderModal ? (
          <FolderNameModal
            key={folderModal.parentId ?? ""}
            parentId={folderModal.parentId}
            onClose={() => closeFolderModal(store)}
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
