import { useState } from "react";
import { Modal } from "../../components/Modal";

export interface FolderNameModalProps {
  parentId: string | null;
  onClose: () => void;
  /** Creates the folder; rejects to keep the dialog open with the typed name. */
  onCreate: (parentId: string | null, name: string) => Promise<void>;
}

export const FOLDER_NAME_MAX = 48;

export function FolderNameModal({ parentId, onClose, onCreate }: FolderNameModalProps) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const trimmed = name.trim();

  const submit = async () => {
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await onCreate(parentId, trimmed);
    } catch {
      // The dialog stays open with the typed name; the caller reports nothing more.
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={parentId ? "New nested Nibbet" : "New Nibbet"} onClose={onClose}>
      <form
        className="folder-name-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="modal-text">Create a folder for related Frames.</p>
        <label className="field">
          <span className="field-label">Name</span>
          <input
            className="text-input"
            value={name}
            placeholder="Mood references"
            maxLength={FOLDER_NAME_MAX}
            data-modal-preferred-focus
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <div className="form-actions">
          <button type="button" className="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" disabled={busy || !trimmed}>
            Create
          </button>
        </div>
      </form>
    </Modal>
  );
}
