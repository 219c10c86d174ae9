// The import queue: one entry per file of a batch, kept until it is imported,
// skipped or dismissed. Newest batches first.
import type { ImportBatchEvent, ImportBatchResult } from "../api/types";

export type ImportStatus = "queued" | "preparing" | "failed";

export interface ImportEntry {
  id: string;
  jobId: string;
  name: string;
  path: string;
  frameId: string | null;
  frameName: string;
  status: ImportStatus;
  error?: string;
  errorCode?: string | null;
  existingNibbetId?: string | null;
  existingTrashed?: boolean | null;
}

// What the queue applies: the channel's kinds, with "failed" and "skipped"
// reduced to the fields the queue keeps.
export type QueueEvent =
  | { event: "queued" | "preparing" | "complete" | "skipped" | "cancelled"; requestId: string }
  | {
      event: "failed";
      requestId: string;
      error: string;
      errorCode?: string | null;
      existingNibbetId?: string | null;
      existingTrashed?: boolean | null;
    }
  | { event: "finished" };

function randomPart(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
      return crypto.randomUUID();
    }
  } catch {
    // Not a secure context: fall through.
  }
  return Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
}

export function newRequestId(): string {
  return "import-" + randomPart();
}

export function newJobId(): string {
  return "import-job-" + randomPart();
}

export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "Image";
}

function withoutError(entry: ImportEntry): ImportEntry {
  const { error: _e, errorCode: _c, existingNibbetId: _n, existingTrashed: _t, ...rest } = entry;
  return rest;
}

export function enqueue(queue: readonly ImportEntry[], entries: readonly ImportEntry[]): ImportEntry[] {
  const ids = new Set(entries.map((e) => e.id));
  return [...entries, ...queue.filter((e) => !ids.has(e.id))];
}

export function skip(queue: readonly ImportEntry[], id: string): ImportEntry[] {
  return queue.filter((e) => e.id !== id);
}

export function retry(queue: readonly ImportEntry[], id: string, jobId: string): ImportEntry[] {
  return queue.map((e) => (e.id === id ? { ...withoutError(e), jobId, status: "queued" } : e));
}

export function fail(queue: readonly ImportEntry[], ids: readonly string[], error: string): ImportEntry[] {
  const set = new Set(ids);
  return queue.map((e) => (set.has(e.id) ? { ...e, status: "failed", error } : e));
}

export function applyEvent(queue: readonly ImportEntry[], ev: QueueEvent): ImportEntry[] {
  if (ev.event === "finished") return queue as ImportEntry[];
  const requestId = ev.requestId;
  if (!queue.some((e) => e.id === requestId)) return queue as ImportEntry[];
  switch (ev.event) {
    case "complete":
    case "skipped":
      return skip(queue, requestId);
    case "failed":
      return queue.map((e) => {
        if (e.id !== requestId) return e;
        const next: ImportEntry = { ...withoutError(e), status: "failed", error: ev.error };
        if (ev.errorCode !== undefined) next.errorCode = ev.errorCode;
        if (ev.existingNibbetId !== undefined) next.existingNibbetId = ev.existingNibbetId;
        if (ev.existingTrashed !== undefined) next.existingTrashed = ev.existingTrashed;
        return next;
      });
    case "cancelled":
      return queue.map((e) =>
        e.id === requestId ? { ...withoutError(e), status: "failed", error: "Import cancelled" } : e,
      );
    case "queued":
    case "preparing": {
      const status: ImportStatus = ev.event;
      return queue.map((e) => (e.id === requestId ? { ...withoutError(e), status } : e));
    }
  }
}

// A channel message as the queue takes it.
export function queueEventFromChannel(message: ImportBatchEvent): QueueEvent {
  switch (message.event) {
    case "failed": {
      const out: QueueEvent = { event: "failed", requestId: message.requestId, error: message.error };
      if (message.errorCode !== undefined) out.errorCode = message.errorCode;
      if (message.existingNibbetId !== undefined) out.existingNibbetId = message.existingNibbetId;
      if (message.existingTrashed !== undefined) out.existingTrashed = message.existingTrashed;
      return out;
    }
    case "skipped":
      return { event: "skipped", requestId: message.requestId };
    case "finished":
      return { event: "finished" };
    default:
      return { event: message.event, requestId: message.requestId };
  }
}

export interface ImportSummary {
  imported: number;
  linkedIds: string[];
  skipped: number;
  failed: number;
}

export function summarizeResults(results: readonly ImportBatchResult[]): ImportSummary {
  const summary: ImportSummary = { imported: 0, linkedIds: [], skipped: 0, failed: 0 };
  for (const r of results) {
    if (!r.ok) summary.failed += 1;
    else if (r.outcome === "linked" && r.nibbet) summary.linkedIds.push(r.nibbet.id);
    else if (r.outcome === "skipped") summary.skipped += 1;
    else summary.imported += 1;
  }
  return summary;
}

export function summaryText(summary: ImportSummary, folderName: string): string {
  const parts: string[] = [];
  if (summary.imported > 0) parts.push(summary.imported + " imported");
  if (summary.linkedIds.length > 0) {
    parts.push(summary.linkedIds.length + " already in your Vault — linked into " + folderName);
  }
  if (summary.skipped > 0) parts.push(summary.skipped + " skipped");
  if (summary.failed > 0) parts.push(summary.failed + " failed");
  return parts.length === 0 ? "Import complete" : parts.join(" · ");
}

export function noticeText(queue: readonly ImportEntry[]): string {
  const failed = queue.filter((e) => e.status === "failed").length;
  const running = queue.length - failed;
  let text = running > 0 ? "Importing " + running + " " + (running === 1 ? "Frame" : "Frames") : "Import complete";
  if (failed > 0) text += " · " + failed + " failed";
  return text;
}

// What went wrong, in words a user understands, from the native error text
// (which stays available beside it). The table follows the library's error
// texts by their fixed openings.
const REASONS: readonly (readonly [RegExp, string])[] = [
  [/^unsupported image source/i, "Not an image Nibbet can read"],
  [/^image processing error/i, "The picture is damaged or in a form Nibbet cannot read"],
  [/^file system error/i, "The file could not be read"],
  [/^(invalid_svg|unsupported_svg|svg\b)/i, "An SVG drawing Nibbet cannot show"],
  [/^download is too large/i, "The file is too large"],
  [/^path is outside/i, "The file is in a place Nibbet may not read"],
  [/^asset already (belongs|exists)/i, "This picture is already in the folder"],
  [/^duplicate nibbet/i, "This picture is already in the folder"],
  [/^database error/i, "The library could not save it"],
  [/^Import cancelled/, "The import was cancelled"],
  [/^Import worker stopped/, "The import stopped unexpectedly"],
];

export function plainReason(error: string | undefined | null): string {
  const text = (error ?? "").trim();
  for (const [pattern, reason] of REASONS) if (pattern.test(text)) return reason;
  return "The file could not be imported";
}
