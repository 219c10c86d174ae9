import { useEffect, useRef, useState } from "react";
import type { Nibbet } from "../../api/types";
import type { AssetSource } from "../gallery/assetSources";
import { useImageServices } from "../gallery/services";
import { displayTitle } from "./detailModel";

export function DetailImage({ item, tried }: { item: Nibbet; tried: Set<string> }) {
  const { sourcesFor, fallback } = useImageServices();
  const sources: AssetSource[] = sourcesFor(item, "detail");
  const key = item.id + "\n" + sources.map((x) => x.url).join("\n");
  const [at, setAt] = useState({ key, index: 0, url: sources[0]?.url ?? null });
  const cur = at.key === key ? at : { key, index: 0, url: sources[0]?.url ?? null };
  if (cur !== at) setAt(cur);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const onError = () => {
    const src = sources[cur.index];
    const next = () => setAt({ key, index: cur.index + 1, url: sources[cur.index + 1]?.url ?? null });
    const mark = src?.relativePath ? `${item.id}\u0000${cur.index}\u0000${src.relativePath}` : null;
    if (src?.relativePath && fallback && mark && !tried.has(mark)) {
      tried.add(mark);
      fallback(src.relativePath).then(
        (url) => {
          if (!live.current) return;
          if (url && url !== cur.url) setAt({ key, index: cur.index, url });
          else next();
        },
        () => live.current && next(),
      );
      return;
    }
    next();
  };

  if (!cur.url) {
    return (
      <div className="detail-unavailable">
        <strong>Preview unavailable</strong>
        <span>The original Frame could not be displayed.</span>
      </div>
    );
  }
  return (
    <img className="detail-picture" src={cur.url} alt={displayTitle(item.title)} draggable={false} onError={onError} />
  );
}
