// The progress of a bulk operation (emptying the trash, trashing or
// restoring many items) for the notice that shows it: nothing for a quick
// one, the label and the count done once it has run for a second.
import type { BulkProgress, BulkProgressListener } from "../api/client";

export const BULK_NOTICE_DELAY_MS = 1000;
// Batches smaller than this end in a moment and ask for no progress (their
// call carries what it always did).
export const BULK_PROGRESS_MIN_IDS = 1000;

export interface BulkShown {
  label: string;
  progress: BulkProgress | null;
}

let shown: BulkShown | null = null;
const listeners = new Set<() => void>();

function publish(next: BulkShown | null) {
  shown = next;
  for (const listener of listeners) listener();
}

export function subscribeBulkProgress(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function currentBulkProgress(): BulkShown | null {
  return shown;
}

/**
 * Runs `work`, handing it the listener for the native side's progress, and
 * shows `label` with that progress while the work takes longer than
 * `delayMs`. A later operation takes the notice over.
 */
export async function withBulkProgress<T>(
  label: string,
  work: (onProgress: BulkProgressListener) => Promise<T>,
  delayMs: number = BULK_NOTICE_DELAY_MS,
): Promise<T> {
  const mine: BulkShown = { label, progress: null };
  let visible = false;
  const timer = setTimeout(() => {
    visible = true;
    publish({ ...mine });
  }, delayMs);
  try {
    return await work((progress) => {
      mine.progress = progress;
      if (visible && shown?.label === label) publish({ ...mine });
    });
  } finally {
    clearTimeout(timer);
    if (visible && shown?.label === label) publish(null);
  }
}

export function bulkProgressText(shownNow: BulkShown): string {
  const { label, progress } = shownNow;
  if (!progress || progress.total === 0) return label + "…";
  const n = new Intl.NumberFormat();
  return label + "… " + n.format(progress.done) + " of " + n.format(progress.total);
}
