import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { getAppStore } from "./state/hooks";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  // The library's first load goes out before the first render instead of
  // after it, so the native side answers while React builds the interface;
  // the root's own start then only joins it.
  getAppStore().start();
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
