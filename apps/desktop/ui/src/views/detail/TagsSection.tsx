import { useEffect, useState, type FormEvent } from "react";
import { Plus, X } from "lucide-react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { loadItemTags, setErrorNotice, setItemTags } from "../../state/actions";
import { useAppState, useAppStore } from "../../state/hooks";
import { addTag, removeTag, validateNewTag } from "../../state/tags";

export function TagsSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const tags = useAppState((s) => s.tagStore[item.id]) ?? [];
  const status = useAppState((s) => s.tagStatus[item.id]) ?? "loading";
  const ready = status === "ready";
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    void loadItemTags(store, item.id);
  }, [store, item.id]);

  const closeForm = () => {
    setAdding(false);
    setText("");
  };

  const saveList = async (list: string[]): Promise<boolean> => {
    if (saving || !ready) return false;
    setSaving(true);
    try {
      await setItemTags(store, item.id, list);
      setError(null);
      return true;
    } catch (err) {
      const message = api.errorText(err);
      setError(message);
      setErrorNotice(store, message);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const v = validateNewTag(text, tags);
    if (!v.ok) {
      setError(v.message);
      return;
    }
    setError(null);
    if (!v.add) {
      closeForm();
      return;
    }
    if (await saveList(addTag(tags, text))) closeForm();
  };

  return (
    <section className="detail-section" aria-label="Tags">
      <h3 className="detail-section-title">Tags</h3>
      <div className="detail-tags">
        {tags.map((t) => (
          <button
            key={t}
            type="button"
            className="detail-tag"
            aria-label={`Remove tag ${t}`}
            title={`Remove ${t}`}
            disabled={!ready || saving}
            onClick={() => void saveList(removeTag(tags, t))}
          >
            {t}
            <X size={11} aria-hidden="true" />
          </button>
        ))}
        {adding ? null : (
          <button
            type="button"
            className="detail-tag detail-tag-add"
            disabled={!ready}
            onClick={() => {
              setError(null);
              setAdding(true);
            }}
          >
            {ready ? (
              <>
                <Plus size={11} aria-hidden="true" /> Add
              </>
            ) : (
              "Loading…"
            )}
          </button>
        )}
      </div>
      {adding ? (
        <form
          className="detail-tag-form"
          onSubmit={(e) => void add(e)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Escape") {
              e.preventDefault();
              closeForm();
              setError(null);
            }
          }}
        >
          <input
            className="text-input"
            aria-label="Tag name"
            placeholder="Tag name"
            autoFocus
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <button type="submit" className="button" disabled={!ready || saving}>
            Add
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Cancel adding tag"
            onClick={() => {
              closeForm();
              setError(null);
            }}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </form>
      ) : null}
      {error ? (
        <p className="field-error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}
