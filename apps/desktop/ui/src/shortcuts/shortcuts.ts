// The keyboard shortcuts: bindings, their recorder and the global key handler.
export {};
