// The notice of a bulk operation that runs for more than a second.
import { LoaderCircle } from "lucide-react";
import { useSyncExternalStore } from "react";
import { bulkProgressText, currentBulkProgress, subscribeBulkProgress } from "../../state/bulkProgress";

export function BulkProgressNotice() {
  const current = useSyncExternalStore(subscribeBulkProgress, currentBulkProgress);
  if (!current) return null;
  const { label, progress } = current;
  return (
    <div className="notice notice-import" role="status" aria-busy="true" data-bulk-progress>
      <LoaderCircle size={16} aria-hidden="true" className="spin" />
      <span className="notice-text">{bulkProgressText(current)}</span>
      {progress && progress.total > 0 ? <progress max={progress.total} value={progress.done} aria-label={label} /> : null}
    </div>
  );
}
