// A store for unit tests: no confirmation dialog, a light system theme that
// never changes, and a desktop bridge that answers an empty library.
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
