import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, preloadViews } from "./App";
import { getAppStore } from "./state/hooks";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  // The library's first load goes out before the first render instead of
  // after it, so the native side answers while React builds the interface;
  // the root's own start then only joins it.
  const store = getAppStore();
  store.start();
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // The code of the other views follows once the first screen has what it
  // shows, when the page is idle.
  const preload = () => {
    const run = () => void preloadViews().catch(() => undefined);
    if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
    else setTimeout(run, 100);
  };
  if (!store.state.refreshing) preload();
  else {
    const stop = store.subscribe(() => {
      if (store.state.refreshing) return;
      stop();
      preload();
    });
  }
}
