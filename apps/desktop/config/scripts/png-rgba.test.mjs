// The build-time PNG decoder against PNGs written here with every row filter,
// and against the kinds of PNG it must refuse rather than misread.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";
import { deflateSync } from "node:zlib";

import { decodeRgba } from "./png-rgba.mjs";

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "latin1");
  return Buffer.concat([head, body, Buffer.alloc(4)]); // the decoder leaves CRCs to git
}

function png({ width, height, depth = 8, colour = 6, interlace = 0 }, idat) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = depth;
  ihdr[9] = colour;
  ihdr[12] = interlace;
  const signature = Buffer.from("89504e470d0a1a0a", "hex");
  return Buffer.concat([signature, chunk("IHDR", ihdr), ...idat.map((d) => chunk("IDAT", d)), chunk("IEND", Buffer.alloc(0))]);
}

// Filters each row of `rgba` with `filterOf(y)`, as an encoder would.
function encode(width, height, rgba, filterOf) {
  const stride = width * 4;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const filter = filterOf(y);
    const line = Buffer.alloc(stride + 1);
    line[0] = filter;
    for (let x = 0; x < stride; x++) {
      const v = rgba[y * stride + x];
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      line[x + 1] = (v - predictor) & 0xff;
    }
    rows.push(line);
  }
  return deflateSync(Buffer.concat(rows));
}

test("every row filter decodes to the original pixels, over split data chunks", () => {
  const width = 7, height = 11;
  const rgba = randomBytes(width * height * 4);
  for (const filterOf of [(y) => y % 5, (y) => 4 - (y % 5), () => 3, () => 4]) {
    const data = encode(width, height, rgba, filterOf);
    const third = Math.floor(data.length / 3);
    const parts = [data.subarray(0, third), data.subarray(third, 2 * third), data.subarray(2 * third)];
    const decoded = decodeRgba(png({ width, height }, parts));
    assert.equal(decoded.width, width);
    assert.equal(decoded.height, height);
    assert.deepEqual(decoded.rgba, rgba);
  }
});

test("PNGs of another kind, or damaged, are refused", () => {
  const width = 2, height = 2;
  const good = encode(width, height, randomBytes(16), () => 0);
  const cases = [
    ["16 bits per channel", png({ width, height, depth: 16 }, [good]), /8-bit RGBA/],
    ["RGB without alpha", png({ width, height, colour: 2 }, [good]), /8-bit RGBA/],
    ["interlaced", png({ width, height, interlace: 1 }, [good]), /8-bit RGBA/],
    ["too little pixel data", png({ width, height: 3 }, [good]), /wrong length/],
    ["an unknown filter", png({ width, height }, [encode(width, height, randomBytes(16), () => 7)]), /filter 7/],
    ["a chunk cut short", png({ width, height }, [good]).subarray(0, 50), /past the end/],
    ["cut before its end", png({ width, height }, [good]).subarray(0, 40), /before its IEND/],
    ["pixel data that is not deflated", png({ width, height }, [Buffer.from("not zlib")]), /does not inflate/],
    ["not a PNG", Buffer.from("GIF89a-------------------------"), /not a PNG/],
  ];
  for (const [name, bytes, message] of cases) {
    assert.throws(() => decodeRgba(bytes), message, name);
  }
});
