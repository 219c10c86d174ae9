import { useState, type KeyboardEvent } from "react";
import { RotateCcw } from "lucide-react";
import {
  formatBinding,
  isDefaultBinding,
  recordShortcut,
  shortcutAction,
  type ShortcutActionId,
  type ShortcutMap,
} from "./shortcuts";

export interface ShortcutRecorderProps {
  actionId: ShortcutActionId;
  shortcuts: ShortcutMap;
  onSave: (shortcuts: ShortcutMap) => void;
}

// One action's recorder: press the button, then the keys. Refused bindings
// show their reason and recording goes on; a good one is saved at once.
export function ShortcutRecorder({ actionId, shortcuts, onSave }: ShortcutRecorderProps) {
  const action = shortcutAction(actionId);
  const current = shortcuts[actionId];
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const usingDefault = isDefaultBinding(actionId, current);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!recording) return;
    // While recording, no key reaches the page or the web view.
    e.preventDefault();
    e.stopPropagation();
    const outcome = recordShortcut(actionId, e.nativeEvent, shortcuts);
    if (outcome.kind === "ignored") return;
    if (outcome.kind === "problem") {
      setError(outcome.message);
      return;
    }
    setError(null);
    setRecording(false);
    onSave(outcome.shortcuts);
  };

  return (
    <div className="shortcut-recorder" data-action={actionId}>
      {error ? (
        <span className="shortcut-error" role="alert" title={error}>
          {error}
        </span>
      ) : null}
      <button
        type="button"
        className="shortcut-record"
        aria-label={`Record shortcut for ${action.label}`}
        data-recording={recording ? "true" : "false"}
        data-conflict={error ? "true" : "false"}
        aria-invalid={error ? true : undefined}
        onClick={() => {
          setError(null);
          setRecording(true);
        }}
        onBlur={() => setRecording(false)}
        onKeyDown={onKeyDown}
      >
        <kbd>{recording ? "Press shortcut" : formatBinding(current)}</kbd>
      </button>
      <button
        type="button"
        className="icon-button shortcut-reset"
        aria-label={`Reset ${action.label} shortcut`}
        title={usingDefault ? "Using default shortcut" : "Restore default"}
        disabled={usingDefault}
        onClick={() => {
          setError(null);
          setRecording(false);
          onSave({ ...shortcuts, [actionId]: action.defaultBinding });
        }}
      >
        <RotateCcw size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
