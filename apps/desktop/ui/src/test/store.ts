// A store for unit tests: no confirmation dialog, a light system theme that
// never changes, and a desktop bridge that answers an empty library.
import { afterEach, beforeEach, vi } from "vitest";
import { AppStore, type StoreDeps } from "../state/store";
import { FakeBridge } from "./fakeBridge";
import { page, snapshot } from "./fixtures";

export function testStore(deps: Partial<StoreDeps> = {}): AppStore {
  return new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined, ...deps });
}

// The commands every loaded library answers; a test adds or replaces its own.
export function libraryBridge(): FakeBridge {
  return new FakeBridge()
    .on("load_library_snapshot", () => snapshot())
    .on("list_tags", () => [])
    .on("native_host_status", () => ({ ready: true, label: "Ready" }))
    .on("list_nibbet_page", () => page([]))
    .on("get_library_revision", () => "1")
    .on("get_palette_index_status", () => ({ ready: 0, empty: 0, pending: 0, failed: 0, revision: "1" }));
}

// Gives each test of the file a fresh library bridge, installed before it and
// removed after it, with fake timers when asked; `answers` adds the file's
// own replies. Storage starts empty for each test.
export function withLibraryBridge(
  options: { fakeTimers?: boolean; answers?: (bridge: FakeBridge) => void } = {},
): { readonly bridge: FakeBridge } {
  const current = { bridge: new FakeBridge() };
  beforeEach(() => {
    localStorage.clear();
    if (options.fakeTimers) vi.useFakeTimers();
    current.bridge = libraryBridge();
    options.answers?.(current.bridge);
    current.bridge.install();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    if (options.fakeTimers) vi.useRealTimers();
  });
  return current;
}
