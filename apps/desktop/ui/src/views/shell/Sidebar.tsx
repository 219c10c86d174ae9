import type { ReactNode, PointerEvent as ReactPointerEvent } from "react";
import { ChevronRight, Folder, FolderPlus, Images, Settings, Trash2, Vault } from "lucide-react";
import { buildTreeRows, formatCount, rowIndent, type ActiveView, type FolderLike } from "./folderTree";
import { DROP_ROOT, DROP_TRASH, treeTarget, type DropState } from "../dnd/model";

export interface SidebarProps<F extends FolderLike> {
  view: ActiveView;
  selectedFrameId: string | null;
  folders: readonly F[];
  expandedIds: readonly string[];
  totalOf: (folder: F) => number;
  framesTotal: number;
  trashCount: number;
  /** The drop target a drag currently hovers. */
  armedTarget: string | null;
  /** The Trash row's own state (armed while hovered, success after a drop). */
  trashState: DropState;
  onView: (view: ActiveView) => void;
  onSelectFolder: (id: string) => void;
  onToggleFolder: (id: string) => void;
  onNewFolder: () => void;
  onPressForDrag?: (e: PointerEvent) => boolean;
  /** Whether a folder's row can be picked up (its cursor says so). */
  canDrag?: (folder: F) => boolean;
}

function dropState(target: string, armed: string | null): DropState {
  return armed === target ? "armed" : "idle";
}

export function Sidebar<F extends FolderLike>(props: SidebarProps<F>) {
  const { view, armedTarget } = props;
  const navRow = (
    key: ActiveView,
    label: string,
    icon: ReactNode,
    extra: { count?: number; target?: string; state?: DropState } = {},
  ) => (
    <button
      type="button"
      className="nav-row"
      aria-current={view === key ? "page" : undefined}
      onClick={() => props.onView(key)}
      {...(extra.target
        ? { "data-drop-target": extra.target, "data-drop-state": extra.state ?? dropState(extra.target, armedTarget) }
        : {})}
    >
      {icon}
      <span className="nav-label">{label}</span>
      {extra.count && extra.count > 0 ? <span className="nav-count">{formatCount(extra.count)}</span> : null}
    </button>
  );

  const rows = buildTreeRows(props.folders, props.expandedIds);
  const showTree = view === "home" || view === "frames";

  return (
    <aside
      id="app-sidebar"
      className="sidebar"
      onPointerDown={(e: ReactPointerEvent<HTMLElement>) => {
        if (e.button === 0 && e.isPrimary) props.onPressForDrag?.(e.nativeEvent);
      }}
    >
      <nav className="primary-nav" aria-label="Primary navigation">
        {navRow("home", "Your Vault", <Vault size={16} aria-hidden="true" />, { target: DROP_ROOT })}
        {navRow("frames", "Frames", <Images size={16} aria-hidden="true" />, { count: props.framesTotal })}
        {navRow("trash", "Trash", <Trash2 size={16} aria-hidden="true" />, {
          count: props.trashCount,
          target: DROP_TRASH,
          state: props.trashState,
        })}
        {navRow("settings", "Settings", <Settings size={16} aria-hidden="true" />)}
      </nav>
      {showTree ? (
        <section className="folder-tree" aria-label="Nibbet folders">
          <header className="folder-tree-header">
            <h2>Nibbets</h2>
            <button type="button" className="icon-button" aria-label="New Nibbet" title="New Nibbet" onClick={props.onNewFolder}>
              <FolderPlus size={15} aria-hidden="true" />
            </button>
          </header>
          <div className="folder-tree-rows">
            {rows.map(({ folder, depth, hasChildren, expanded }) => {
              const target = treeTarget(folder.id);
              const active = props.selectedFrameId === folder.id;
              return (
                <div
                  key={folder.id}
                  className="tree-row"
                  data-drop-target={target}
                  data-drop-state={dropState(target, armedTarget)}
                  data-frame-drag-id={folder.id}
                  data-active={active ? "true" : "false"}
                  data-can-drag={props.canDrag?.(folder) ? "true" : "false"}
                  style={{ paddingLeft: rowIndent(depth) }}
                  // The whole row selects, indent included; the chevron stops its own click.
                  onClick={() => props.onSelectFolder(folder.id)}
                >
                  {hasChildren ? (
                    <button
                      type="button"
                      className="tree-chevron"
                      data-no-frame-drag
                      data-expanded={expanded ? "true" : "false"}
                      aria-label={expanded ? `Collapse ${folder.name}` : `Expand ${folder.name}`}
                      aria-expanded={expanded}
                      onClick={(e) => {
                        e.stopPropagation();
                        props.onToggleFolder(folder.id);
                      }}
                    >
                      <ChevronRight size={14} aria-hidden="true" />
                    </button>
                  ) : (
                    <span className="tree-chevron-space" aria-hidden="true" />
                  )}
                  <button
                    type="button"
                    className="tree-row-button"
                    aria-current={active ? "true" : undefined}
                  >
                    <Folder size={15} aria-hidden="true" />
                    <span className="tree-name" title={folder.name}>
                      {folder.name}
                    </span>
                    <span className="tree-count">{formatCount(props.totalOf(folder))}</span>
                  </button>
                </div>
              );
            })}
          </div>
        </section>
      ) : null}
    </aside>
  );
}
