// Every operation the views run on the store, by domain; each takes the store
// first: selectFolder(store, id).
export * from "./folders";
export * from "./integration";
export * from "./items";
export * from "./navigation";
export * from "./overlays";
export * from "./selection";
export * from "./trash";
