// Draws the sample pictures of the browser preview (demo mode) into
// public/demo-raster/: soft gradients with a few shapes, one look per picture,
// at the sizes the sample records give, as 8-bit RGB PNGs (no alpha channel,
// every pixel opaque). Our own drawing, no source images.
//
//   node scripts/make-demo-images.mjs [OUT_DIR]
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { paintPng } from "./png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.argv[2] ?? join(here, "../public/demo-raster");

// number, width, height, two colours of the gradient, the shape and its colour
const PICTURES = [
  ["01", 230, 279, [38, 44, 92], [170, 120, 220], "prism", [240, 230, 255]],
  ["02", 213, 279, [240, 96, 70], [252, 208, 120], "bands", [30, 24, 40]],
  ["03", 223, 279, [20, 60, 90], [110, 210, 230], "rings", [230, 250, 255]],
  ["04", 224, 242, [70, 72, 76], [170, 172, 176], "grain", [40, 40, 44]],
  ["05", 250, 244, [120, 70, 40], [250, 200, 140], "glow", [255, 236, 200]],
  ["06", 230, 224, [10, 10, 14], [60, 60, 72], "waves", [120, 120, 140]],
  ["07", 213, 210, [28, 34, 40], [70, 84, 96], "grid", [121, 225, 162]],
  ["08", 223, 208, [14, 40, 110], [90, 170, 250], "glow", [200, 235, 255]],
  ["09", 230, 248, [20, 50, 120], [130, 170, 230], "fold", [10, 20, 60]],
  ["10", 213, 270, [50, 30, 20], [250, 220, 150], "beam", [255, 250, 230]],
  ["11", 223, 205, [30, 36, 36], [90, 110, 104], "dials", [200, 240, 220]],
  ["12", 320, 236, [90, 96, 104], [230, 234, 240], "bands", [60, 64, 70]],
  ["13", 311, 173, [6, 6, 8], [44, 44, 52], "waves", [150, 150, 170]],
  ["14", 216, 210, [40, 80, 50], [210, 230, 180], "glow", [255, 250, 220]],
  ["15", 244, 190, [30, 90, 60], [160, 230, 170], "fold", [20, 60, 40]],
  ["16", 149, 205, [60, 30, 20], [220, 130, 80], "petals", [255, 200, 150]],
  ["17", 261, 118, [4, 20, 10], [40, 160, 90], "eclipse", [200, 255, 210]],
  ["18", 217, 168, [30, 80, 40], [150, 210, 120], "waves", [230, 255, 200]],
  ["20", 209, 170, [10, 14, 20], [70, 90, 110], "prism", [180, 210, 230]],
];

const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * Math.min(1, Math.max(0, t))));

function shade(kind, x, y, w, h) {
  const u = x / w;
  const v = y / h;
  const cx = u - 0.5;
  const cy = v - 0.5;
  const r = Math.hypot(cx, cy);
  switch (kind) {
    case "prism":
      return Math.max(0, 1 - Math.abs(u + v * 0.6 - 0.8) * 6) * 0.8;
    case "bands":
      return Math.floor(v * 7) % 2 === 0 ? 0.18 : 0;
    case "rings":
      return (Math.sin(r * 60) + 1) * 0.18;
    case "grain":
      return (((x * 73856093) ^ (y * 19349663)) % 97) / 400;
    case "glow":
      return Math.max(0, 0.9 - r * 2.4);
    case "waves":
      return (Math.sin(u * 12 + Math.sin(v * 9) * 2) + 1) * 0.22;
    case "grid":
      return x % 24 < 2 || y % 24 < 2 ? 0.35 : 0;
    case "fold":
      return Math.max(0, 0.7 - Math.abs(v - u * 0.8 - 0.1) * 3);
    case "beam":
      return Math.max(0, 0.95 - Math.abs(cx + cy * 0.4) * 5) * (1 - v * 0.5);
    case "dials":
      return [0.3, 0.7].some((c) => Math.abs(Math.hypot(u - c, cy) - 0.16) < 0.012) ? 0.8 : 0;
    case "petals": {
      const a = Math.atan2(cy, cx);
      return r < 0.32 * (0.6 + 0.4 * Math.abs(Math.cos(a * 3))) ? 0.7 : 0;
    }
    case "eclipse": {
      const ring = Math.abs(Math.hypot(cx * (w / h), cy) - 0.3);
      return Math.max(0, 0.9 - ring * 8);
    }
    default:
      return 0;
  }
}

mkdirSync(outDir, { recursive: true });
for (const [number, w, h, from, to, kind, accent] of PICTURES) {
  const png = paintPng(w, h, (x, y) => {
    const base = mix(from, to, (x / w) * 0.35 + (y / h) * 0.65);
    return mix(base, accent, shade(kind, x, y, w, h));
  }, { rgb: true });
  writeFileSync(join(outDir, `nibbet-${number}.png`), png);
}
console.log(`wrote ${PICTURES.length} pictures to ${outDir}`);
