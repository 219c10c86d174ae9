// Draws every icon of the application from our own vector artwork:
//
//   node scripts/make-icons.mjs
//
// - public/favicon.svg, the mark, gives the application icon the page links
//   (1024 px, 16 bits per channel) and the bundle icons in ../config/icons
//   (32, 128 and 256 px PNGs, icon.ico and icon.icns assembled from PNGs);
// - scripts/icons/logo.svg, the mark on a transparent field, gives the logo.
//
// The results are committed: the build needs neither rsvg-convert nor vips,
// and a change of the artwork shows up in review as a change of the pictures.
// Run it again after editing either SVG. Every file is written whole and then
// renamed, so an interrupted run leaves the old pictures in place.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..");
const mark = join(ui, "public", "favicon.svg");
const logo = join(here, "icons", "logo.svg");
const publicDir = join(ui, "public");
const bundleDir = join(ui, "..", "config", "icons");

const work = mkdtempSync(join(tmpdir(), "nibbet-icons-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

// An 8-bit RGBA PNG of `svg` at size x size pixels.
function render(svg, size) {
  const out = join(work, `${size}-${Math.random().toString(36).slice(2)}.png`);
  execFileSync("rsvg-convert", ["-w", String(size), "-h", String(size), "-o", out, svg]);
  const bytes = readFileSync(out);
  const header = pngHeader(bytes);
  if (header.width !== size || header.height !== size || header.depth !== 8 || header.colour !== 6) {
    throw new Error(`rsvg-convert gave ${JSON.stringify(header)} for ${size} px`);
  }
  return bytes;
}

// The same picture with 16 bits per channel, without metadata.
function widen(png) {
  const input = join(work, "narrow.png");
  const output = join(work, "wide.png");
  writeFileSync(input, png);
  execFileSync("vips", ["colourspace", input, `${output}[strip]`, "rgb16"]);
  const bytes = readFileSync(output);
  if (pngHeader(bytes).depth !== 16) throw new Error("vips did not widen the icon to 16 bits");
  return bytes;
}

function pngHeader(bytes) {
  const signature = "89504e470d0a1a0a";
  if (bytes.subarray(0, 8).toString("hex") !== signature || bytes.toString("latin1", 12, 16) !== "IHDR") {
    throw new Error("not a PNG");
  }
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    depth: bytes[24],
    colour: bytes[25],
  };
}

// A Windows icon whose images are PNGs (each at most 256 px; 256 is written as 0).
function ico(images) {
  const directory = Buffer.alloc(6 + 16 * images.length);
  directory.writeUInt16LE(0, 0);
  directory.writeUInt16LE(1, 2);
  directory.writeUInt16LE(images.length, 4);
  let offset = directory.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    directory[at] = size >= 256 ? 0 : size;
    directory[at + 1] = size >= 256 ? 0 : size;
    directory.writeUInt16LE(1, at + 4); // colour planes
    directory.writeUInt16LE(32, at + 6); // bits per pixel
    directory.writeUInt32LE(png.length, at + 8);
    directory.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([directory, ...images.map((i) => i.png)]);
}

// A macOS icon family: each element is a four-letter type, a big-endian length
// that counts its own eight header bytes, then the PNG.
function icns(elements) {
  const parts = elements.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "latin1");
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

function write(path, bytes) {
  writeFileSync(path + ".tmp", bytes);
  renameSync(path + ".tmp", path);
  console.log(`${path}: ${bytes.length} bytes`);
}

const sizes = [16, 24, 32, 48, 64, 128, 256, 512, 1024];
const png = Object.fromEntries(sizes.map((s) => [s, render(mark, s)]));

write(join(publicDir, "Icon-iOS-Default-1024@1x.png"), widen(png[1024]));
write(join(publicDir, "Nibbet.png"), render(logo, 1254));

write(join(bundleDir, "32x32.png"), png[32]);
write(join(bundleDir, "128x128.png"), png[128]);
write(join(bundleDir, "128x128@2x.png"), png[256]);
write(join(bundleDir, "icon.ico"), ico([16, 24, 32, 48, 64, 256].map((size) => ({ size, png: png[size] }))));
write(
  join(bundleDir, "icon.icns"),
  icns([
    { type: "icp4", png: png[16] },
    { type: "icp5", png: png[32] },
    { type: "ic11", png: png[32] },
    { type: "ic12", png: png[64] },
    { type: "ic07", png: png[128] },
    { type: "ic13", png: png[256] },
    { type: "ic08", png: png[256] },
    { type: "ic14", png: png[512] },
    { type: "ic09", png: png[512] },
    { type: "ic10", png: png[1024] },
  ]),
);
