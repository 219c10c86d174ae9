// The sample library shown when the page runs without the desktop shell.
// Records are made once, when the page loads; every action on them stays in
// this window (the library state keeps the demo marks and overrides).
import type { Frame, Nibbet } from "./types";

export const DEMO_SOURCE_URL = "https://example.com/nibbet-preview";

const loadedAt = new Date().toISOString();

function frame(id: string, name: string, parentId: string | null, sortOrder: number): Frame {
  return {
    id,
    parentId,
    name,
    description: null,
    icon: null,
    sortOrder,
    createdAt: loadedAt,
    updatedAt: loadedAt,
  };
}

export const DEMO_FRAMES: readonly Frame[] = Object.freeze([
  frame("demo-frame-inbox", "Launch references", null, 0),
  frame("demo-frame-ui", "Homes & spaces", null, 1),
  frame("demo-frame-motion", "Motion", "demo-frame-ui", 0),
  frame("demo-frame-posters", "Posters", "demo-frame-ui", 1),
  frame("demo-frame-interiors", "Type & layout", null, 2),
  frame("demo-frame-texture", "Texture", "demo-frame-interiors", 0),
  frame("demo-frame-backgrounds", "Packaging", null, 3),
]);

// [number, folder, title, width, height, siteName]
const ITEMS: ReadonlyArray<readonly [string, string, string, number, number, string]> = [
  ["01", "demo-frame-backgrounds", "Prism glass study", 230, 279, "Backgrounds"],
  ["02", "demo-frame-posters", "Design week poster", 213, 279, "Posters"],
  ["03", "demo-frame-motion", "Refraction study", 223, 279, "Motion"],
  ["04", "demo-frame-texture", "Soft graphite scan", 224, 242, "Texture"],
  ["05", "demo-frame-interiors", "Warm gallery light", 250, 244, "Interiors"],
  ["06", "demo-frame-texture", "Black fabric waves", 230, 224, "Texture"],
  ["07", "demo-frame-ui", "Quiet dashboard crop", 213, 210, "UI"],
  ["08", "demo-frame-backgrounds", "Blue liquid glass", 223, 208, "Backgrounds"],
  ["09", "demo-frame-backgrounds", "Folded blue shadow", 230, 248, "Backgrounds"],
  ["10", "demo-frame-motion", "Light spill reference", 213, 270, "Motion"],
  ["11", "demo-frame-ui", "Control surface study", 223, 205, "UI"],
  ["12", "demo-frame-backgrounds", "Chrome surface detail", 320, 236, "Backgrounds"],
  ["13", "demo-frame-texture", "Black silk ridge", 311, 173, "Texture"],
  ["14", "demo-frame-interiors", "Garden room light", 216, 210, "Interiors"],
  ["15", "demo-frame-motion", "Soft green fold", 244, 190, "Motion"],
  ["16", "demo-frame-texture", "Copper flower form", 149, 205, "Texture"],
  ["17", "demo-frame-backgrounds", "Green eclipse glow", 261, 118, "Backgrounds"],
  ["18", "demo-frame-backgrounds", "Painted green fold", 217, 168, "Backgrounds"],
  ["20", "demo-frame-interiors", "Dark glass corner", 209, 170, "Interiors"],
];

// Sizes of the sample pictures, for the generator script as well.
export const DEMO_IMAGE_SIZES: ReadonlyArray<{ number: string; width: number; height: number }> =
  ITEMS.map(([number, , , width, height]) => ({ number, width, height }));

export function demoImagePath(number: string): string {
  return `/demo-raster/nibbet-${number}.png`;
}

export const DEMO_NIBBETS: readonly Nibbet[] = Object.freeze(
  ITEMS.map(([number, frameId, title, width, height, siteName]) => ({
    id: `demo-nibbet-${number}`,
    assetId: null,
    frameId,
    title,
    description: null,
    note: null,
    sourceUrl: DEMO_SOURCE_URL,
    pageUrl: DEMO_SOURCE_URL,
    siteName,
    creatorName: null,
    originalPath: demoImagePath(number),
    thumbnailPath: demoImagePath(number),
    previewPath: null,
    mimeType: null,
    width,
    height,
    fileSize: null,
    sha256: null,
    perceptualHash: null,
    capturedFrom: "preview",
    capturedAt: loadedAt,
    createdAt: loadedAt,
    updatedAt: loadedAt,
    deletedAt: null,
    deleteAfter: null,
  })),
);

// Root sample folders show fixed counts by their sort order.
export const DEMO_ROOT_COUNTS: Readonly<Record<number, number>> = Object.freeze({
  0: 42,
  1: 86,
  2: 71,
  3: 63,
});
export const DEMO_FRAMES_TOTAL = 286;
export const DEMO_FOLDER_COUNT = 14;

export type DemoMark = "trashed" | "purged";

export const DEMO_IMPORT_REFUSAL =
  "Importing needs the desktop app: open Nibbet through its desktop shell to import images.";
