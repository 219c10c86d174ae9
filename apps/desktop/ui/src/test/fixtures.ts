// Records for unit tests.
import type { Frame, LibrarySnapshot, Nibbet, NibbetPage } from "../api/types";

export function item(id: string, patch: Partial<Nibbet> = {}): Nibbet {
  return {
    id,
    assetId: "asset-" + id,
    frameId: "inbox",
    title: "Item " + id,
    description: null,
    note: null,
    sourceUrl: null,
    pageUrl: null,
    siteName: null,
    creatorName: null,
    originalPath: `originals/${id}.png`,
    thumbnailPath: `thumbnails/${id}.png`,
    previewPath: null,
    mimeType: "image/png",
    width: 10,
    height: 10,
    fileSize: 100,
    sha256: null,
    perceptualHash: null,
    capturedFrom: "local_import",
    capturedAt: "2026-01-01T00:00:00Z",
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    deletedAt: null,
    deleteAfter: null,
    ...patch,
  };
}

export function frame(id: string, name: string, parentId: string | null = null, sortOrder = 0): Frame {
  return {
    id,
    parentId,
    name,
    description: null,
    icon: null,
    sortOrder,
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
  };
}

export function items(count: number, from = 1, patch: Partial<Nibbet> = {}): Nibbet[] {
  return Array.from({ length: count }, (_, i) => item(`n${from + i}`, patch));
}

export function snapshot(patch: Partial<LibrarySnapshot> = {}): LibrarySnapshot {
  return {
    defaultFrame: frame("inbox", "Inbox"),
    frames: [frame("inbox", "Inbox"), frame("a", "Alpha", null, 1), frame("b", "Beta", null, 2)],
    nibbets: [],
    nibbetTotal: 0,
    trashTotal: 0,
    frameCounts: {},
    revision: "1",
    assetRoot: "/lib",
    ...patch,
  };
}

export function page(list: Nibbet[], patch: Partial<NibbetPage> = {}): NibbetPage {
  return {
    items: list,
    offset: 0,
    limit: 60,
    total: list.length,
    hasMore: false,
    revision: "1",
    paletteRevision: "1",
    ...patch,
  };
}
