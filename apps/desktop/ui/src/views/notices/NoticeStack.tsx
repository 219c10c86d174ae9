// The notice stack at the bottom of the window: the error notice, the import
// notice with its failure list, and the undo toast.
import { AlertTriangle, RotateCcw, Trash2, X } from "lucide-react";
import { useState } from "react";
import { dismissError } from "../../state/actions";
import { selectImportNotice } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { plainReason } from "../../state/importQueue";
import { BulkProgressNotice } from "./BulkProgress";
import "./notices.css";

export function NoticeStack() {
  return (
    <div className="notice-stack">
      <ErrorNotice />
      <BulkProgressNotice />
      <ImportNotice />
      <UndoToast />
    </div>
  );
}

export function ErrorNotice() {
  const store = useAppStore();
  const errorNotice = useAppState((s) => s.errorNotice);
  if (errorNotice === null) return null;
  return (
    <div className="notice notice-error" role="alert">
      <AlertTriangle size={16} aria-hidden="true" />
      <span className="notice-text">{errorNotice}</span>
      <button type="button" className="notice-icon-button" aria-label="Dismiss error" onClick={() => dismissError(store)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ImportNotice() {
  const store = useAppStore();
  const importNotice = useDerived(selectImportNotice);
  // Kept here so that a retry that fails again does not fold the list away.
  const [open, setOpen] = useState(false);
  if (!importNotice) return null;
  return (
    <div className="notice notice-import" role="status" data-import-notice>
      <span className="notice-text">{importNotice.text}</span>
      <button
        type="button"
        className="notice-icon-button"
        aria-label="Dismiss import notice"
        title="Dismiss all"
        onClick={() => store.imports.dismissAllImports()}
      >
        <X size={14} aria-hidden="true" />
      </button>
      {importNotice.failed.length > 0 && (
        <details
          className="import-failures"
          open={open}
          onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}
        >
          <summary>Show failed imports</summary>
          <ul>
            {importNotice.failed.map((entry) => (
              <li key={entry.id} data-request-id={entry.id}>
                <strong>{entry.name}</strong>
                <span className="import-error">{plainReason(entry.error)}</span>
                {entry.error ? (
                  <details className="import-error-details">
                    <summary>Details</summary>
                    <code>{entry.error}</code>
                  </details>
                ) : null}
                <button type="button" onClick={() => void store.imports.retryImport(entry)}>
                  Retry
                </button>
                <button type="button" onClick={() => store.imports.dismissImport(entry)}>
                  Dismiss
                </button>
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

export function UndoToast() {
  const store = useAppStore();
  const undo = useAppState((s) => s.undo);
  const undoPending = useAppState((s) => s.undoPending);
  if (!undo) return null;
  const canUndo = undo.kind !== "import-summary" || undo.ids.length > 0;
  return (
    <section className="notice notice-undo" aria-label="Undoable action" aria-busy={undoPending}>
      {undo.kind === "import-summary" ? (
        <RotateCcw size={16} aria-hidden="true" />
      ) : (
        <Trash2 size={16} aria-hidden="true" />
      )}
      <span className="notice-text" aria-live="polite">
        {undo.label}
      </span>
      {canUndo && (
        <button type="button" disabled={undoPending} onClick={() => void store.undoToasts.undoLast()}>
          {undoPending ? "Restoring…" : "Undo"}
        </button>
      )}
      <button
        type="button"
        className="notice-icon-button"
        aria-label="Dismiss Undo"
        title="Dismiss"
        disabled={undoPending}
        onClick={() => store.undoToasts.dismiss()}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </section>
  );
}
