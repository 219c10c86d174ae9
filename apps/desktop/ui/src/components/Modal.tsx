import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { X } from "lucide-react";
import { initialFocusTarget, trapTab } from "./modalFocus";
import "./modal.css";

export interface ModalProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  headerActions?: ReactNode;
  className?: string;
}

// The one modal dialog of the interface: dimming backdrop, focus kept inside,
// Escape closes, focus goes back where it was.
export function Modal({ title, onClose, children, headerActions, className }: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const frame = requestAnimationFrame(() => {
      const dialog = dialogRef.current;
      if (dialog) initialFocusTarget(dialog).focus();
    });
    return () => {
      cancelAnimationFrame(frame);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key === "Tab" && dialogRef.current) {
      if (trapTab(dialogRef.current, e.shiftKey, document.activeElement)) e.preventDefault();
    }
  };

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialogRef}
        className={className ? `modal-dialog ${className}` : "modal-dialog"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header className="modal-header">
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          {headerActions ? <div className="modal-header-actions">{headerActions}</div> : null}
          <button
            type="button"
            className="icon-button modal-close"
            aria-label="Close dialog"
            title="Close"
            data-modal-initial-focus
            onClick={onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div className="modal-content">{children}</div>
      </div>
    </div>
  );
}
