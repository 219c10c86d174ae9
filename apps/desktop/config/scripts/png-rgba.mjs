// The pixels of an 8-bit RGBA PNG without interlacing, as raw RGBA rows:
// what ui/scripts/make-icons.mjs writes and the build compiles in. Any other
// kind of PNG is refused with an Error rather than decoded wrongly.
import { inflateSync } from "node:zlib";

export function decodeRgba(bytes) {
  if (bytes.subarray(0, 8).toString("hex") !== "89504e470d0a1a0a") throw new Error("not a PNG");
  let at = 8;
  let header = null;
  let ended = false;
  const data = [];
  while (at + 12 <= bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    if (at + 12 + length > bytes.length) throw new Error(`chunk ${type} runs past the end`);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        depth: body[8],
        colour: body[9],
        interlace: body[12],
      };
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      ended = true;
      break;
    }
    at += 12 + length;
  }
  if (!header) throw new Error("no IHDR chunk");
  if (!ended) throw new Error("the file ends before its IEND chunk");
  if (header.depth !== 8 || header.colour !== 6 || header.interlace !== 0) {
    throw new Error(`expected 8-bit RGBA without interlacing, got ${JSON.stringify(header)}`);
  }
  const { width, height } = header;
  const stride = width * 4;
  let raw;
  try {
    raw = inflateSync(Buffer.concat(data));
  } catch (error) {
    throw new Error(`pixel data does not inflate: ${error.message}`);
  }
  if (raw.length !== height * (stride + 1)) throw new Error("pixel data of the wrong length");

  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? out[row + x - 4] : 0;
      const b = y > 0 ? out[row - stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[row - stride + x - 4] : 0;
      let predictor;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new Error(`unknown filter ${filter} in row ${y}`);
      }
      out[row + x] = (line[x] + predictor) & 0xff;
    }
  }
  return { width, height, rgba: out };
}
