import type { MouseEvent } from "react";
import { desktopBridge } from "./bridge";
import { useAppLifecycle } from "./state/hooks";
import { CoreOverlays } from "./views/notices/CoreOverlays";

// The bare frame of the application: the window bar (a drag region in the
// desktop window) and the empty workspace the views render into.
export function App() {
  useAppLifecycle();
  const bridge = desktopBridge();

  const onBarMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || e.target !== e.currentTarget || !bridge) return;
    void bridge.startDragging().catch(() => undefined);
  };

  return (
    <div className="app-frame" data-mode={bridge ? "desktop" : "demo"}>
      <header className="window-bar" data-nibbet-drag-region onMouseDown={onBarMouseDown}>
        <span className="window-title">Nibbet</span>
      </header>
      <main className="workspace" />
      <CoreOverlays />
    </div>
  );
}
