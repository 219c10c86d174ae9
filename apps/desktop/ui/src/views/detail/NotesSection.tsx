import { useEffect, useRef, useState } from "react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { replaceItem } from "../../state/actions";
import { useAppStore } from "../../state/hooks";
import { isDemo, saves } from "./saves";

export function NotesSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const stored = item.note ?? "";
  const [text, setText] = useState(stored);
  const readOnly = isDemo(item.id) || !api.isDesktopMode();
  // The typed text and the last text sent, for the save when the view closes.
  const typed = useRef({ text: stored, sent: stored });
  typed.current.text = text;
  const save = (value: string) => {
    if (readOnly || value === stored || value === typed.current.sent) return;
    typed.current.sent = value;
    saves()
      .save(item.id, "note", value, { title: item.title, note: item.note })
      .then(
        (reply) => replaceItem(store, reply),
        // The typed text stays in the field until another item is shown.
        () => undefined,
      );
  };
  const onBlur = () => save(text);
  // Escape and a press on the backdrop remove the field without a blur: the
  // note is saved as the view goes, like the close button does through blur.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const t = typed.current;
    return () => saveRef.current(t.text);
  }, []);
  return (
    <section className="detail-section" aria-labelledby="v7-frame-notes-label">
      <h3 id="v7-frame-notes-label" className="detail-section-title">
        <label htmlFor="v7-frame-notes">Notes</label>
      </h3>
      <textarea
        id="v7-frame-notes"
        className="text-input detail-notes"
        placeholder="Add notes about this Frame…"
        readOnly={readOnly}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={onBlur}
      />
    </section>
  );
}
