import { useState } from "react";
import type { Nibbet } from "../../api/types";
import { moveItemToFolder } from "../../state/actions";
import { selectFolders } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";

export function FolderSection({ item }: { item: Nibbet }) {
  const store = useAppStore();
  const onTrash = useAppState((s) => s.activeView === "trash");
  const { foldersShown } = useDerived(selectFolders);
  const [moving, setMoving] = useState(false);
  const known = foldersShown.some((f) => f.id === item.frameId);
  const choose = async (frameId: string) => {
    if (moving || frameId === item.frameId || frameId === "") return;
    setMoving(true);
    try {
      await moveItemToFolder(store, item, frameId);
    } catch {
      // The error notice has it; the select shows the item's folder again.
    } finally {
      setMoving(false);
    }
  };
  return (
    <section className="detail-section" aria-labelledby="v7-frame-nibbet-label">
      <h3 id="v7-frame-nibbet-label" className="detail-section-title">
        <label htmlFor="v7-frame-nibbet">Nibbet</label>
      </h3>
      <select
        id="v7-frame-nibbet"
        className="settings-select detail-folder"
        value={known ? item.frameId : ""}
        disabled={moving || onTrash}
        aria-busy={moving || undefined}
        onChange={(e) => void choose(e.target.value)}
      >
        {known ? null : <option value="">Vault</option>}
        {foldersShown.map((f) => (
          <option key={f.id} value={f.id}>
            {f.name}
          </option>
        ))}
      </select>
    </section>
  );
}
