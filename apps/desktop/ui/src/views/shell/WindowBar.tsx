import { useRef, useState, type MouseEvent } from "react";
import { ChevronLeft, ChevronRight, FolderPlus, ImagePlus, PanelLeft, Plus, Search } from "lucide-react";

export interface WindowBarProps {
  desktop: boolean;
  query: string;
  onQuery: (text: string) => void;
  searchHint: string;
  searchId?: string;
  onBack: () => void;
  onNewFolder: () => void;
  onImport: () => void;
  onStartDragging?: () => void;
  /** Whether the sidebar shows over the page (narrow windows fold it away). */
  sidebarOpen?: boolean;
  onToggleSidebar?: () => void;
}

// The window bar is a drag region of the native window; presses on its own
// background (not on a control) move the window.
export function WindowBar(props: WindowBarProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const addRef = useRef<HTMLDivElement>(null);
  const addEntries = [
    { Icon: FolderPlus, title: "New Nibbet", line: "Create a folder for Frames", run: props.onNewFolder },
    { Icon: ImagePlus, title: "Import Frames", line: "Add images from this Mac", run: props.onImport },
  ];
  const onDragDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    props.onStartDragging?.();
  };

  return (
    <header className="window-bar" data-nibbet-drag-region onMouseDown={onDragDown}>
      <div className="window-identity" data-nibbet-drag-region onMouseDown={onDragDown}>
        {props.desktop ? (
          <span className="window-buttons-space" aria-hidden="true" />
        ) : (
          <span className="window-buttons" aria-hidden="true">
            <span className="window-button close" />
            <span className="window-button minimize" />
            <span className="window-button zoom" />
          </span>
        )}
        <span className="app-name">Nibbet</span>
      </div>
      <div className="window-commands" data-nibbet-drag-region onMouseDown={onDragDown}>
        <button
          type="button"
          className="icon-button sidebar-toggle"
          aria-label="Show sidebar"
          aria-expanded={props.sidebarOpen ?? false}
          aria-controls="app-sidebar"
          title="Sidebar"
          onClick={props.onToggleSidebar}
        >
          <PanelLeft size={17} aria-hidden="true" />
        </button>
        <div className="history-controls" role="group" aria-label="Navigation history">
          <button type="button" className="icon-button" aria-label="Back" title="Back" onClick={props.onBack}>
            <ChevronLeft size={17} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label="Forward" title="Forward" disabled>
            <ChevronRight size={17} aria-hidden="true" />
          </button>
        </div>
        <label className="global-search">
          <Search size={15} aria-hidden="true" />
          <input
            id={props.searchId}
            type="search"
            aria-label="Search Frames, Nibbets, and tags"
            placeholder="Search Frames, Nibbets, tags…"
            value={props.query}
            onChange={(e) => props.onQuery(e.target.value)}
          />
          <kbd className="search-hint" aria-hidden="true">
            {props.searchHint}
          </kbd>
        </label>
        <div className="add-menu popover-anchor" ref={addRef}>
          <button
            type="button"
            className="button button-primary add-button"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
          >
            <Plus size={15} aria-hidden="true" />
            Add
          </button>
          {menuOpen ? (
            <div className="popover menu add-popover" role="menu" aria-label="Add">
              {addEntries.map(({ Icon, title, line, run }) => (
                <button
                  key={title}
                  type="button"
                  role="menuitem"
                  className="menu-item menu-item-rich"
                  onClick={() => {
                    setMenuOpen(false);
                    run();
                  }}
                >
                  <Icon size={16} aria-hidden="true" />
                  <span>
                    <span className="menu-item-title">{title}</span>
                    <span className="menu-item-line">{line}</span>
                  </span>
                </button>
              ))}
            </div>
          ) : null}
        </div>
      </div>
    </header>
  );
}
