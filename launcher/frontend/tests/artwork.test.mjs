// The artwork files: the page's three pictures and the host's icons, with the sizes and pixel
// formats that the page, the asset table and the window shell expect.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { describe, test } from "node:test";
import { FRONTEND_DIR } from "./support/harness.mjs";

const ICONS_DIR = path.join(FRONTEND_DIR, "..", "host", "icons");
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const COLOUR_TYPES = { 2: "RGB", 6: "RGBA" };

// Width, height, bit depth and colour type from a PNG's header chunk.
function pngHeader(bytes) {
  assert.ok(bytes.subarray(0, 8).equals(PNG_SIGNATURE), "PNG signature");
  assert.equal(bytes.toString("latin1", 12, 16), "IHDR");
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    depth: bytes.readUInt8(24),
    colour: COLOUR_TYPES[bytes.readUInt8(25)] ?? `type ${bytes.readUInt8(25)}`,
  };
}

// The first pixel of an 8-bit RGBA PNG: every row filter leaves it unchanged in the first row.
function firstPixel(bytes) {
  const chunks = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    if (bytes.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const rows = zlib.inflateSync(Buffer.concat(chunks));
  return [...rows.subarray(1, 5)];
}

describe("artwork", () => {
  // The logo is transparent around the word, so that its card shows through; the others fill
  // their whole picture.
  const pictures = [
    ["assets/ostravel-logo.png", 2172, 724, "RGBA"],
    ["assets/ostravel-bg.png", 1672, 941, "RGB"],
    ["assets/favicon.png", 1254, 1254, "RGB"],
  ];
  for (const [file, width, height, colour] of pictures) {
    test(`${file} is a ${width} x ${height} 8-bit ${colour} PNG well under 1 MB`, () => {
      const bytes = fs.readFileSync(path.join(FRONTEND_DIR, file));
      assert.deepEqual(pngHeader(bytes), { width, height, depth: 8, colour });
      assert.ok(bytes.length < 800 * 1024, `${bytes.length} bytes`);
    });
  }

  test("the logo's corner is fully transparent: no box of its own on the brand card", () => {
    const bytes = fs.readFileSync(path.join(FRONTEND_DIR, "assets/ostravel-logo.png"));
    assert.equal(firstPixel(bytes)[3], 0);
  });

  const icons = [
    ["16x16.png", 16],
    ["32x32.png", 32],
    ["128x128.png", 128],
    ["128x128@2x.png", 256],
    ["icon.png", 512],
  ];
  for (const [file, size] of icons) {
    test(`host icon ${file} is a ${size} x ${size} 8-bit RGBA PNG`, () => {
      const bytes = fs.readFileSync(path.join(ICONS_DIR, file));
      assert.deepEqual(pngHeader(bytes), { width: size, height: size, depth: 8, colour: "RGBA" });
    });
  }

  test("icon.ico holds the sizes 16, 24, 32, 48, 64, 128 and 256 at 32 bits", () => {
    const bytes = fs.readFileSync(path.join(ICONS_DIR, "icon.ico"));
    assert.equal(bytes.readUInt16LE(0), 0);
    assert.equal(bytes.readUInt16LE(2), 1, "icon resource type");
    const count = bytes.readUInt16LE(4);
    const entries = Array.from({ length: count }, (_, i) => {
      const at = 6 + i * 16;
      const size = bytes.readUInt8(at) || 256;
      const bits = bytes.readUInt16LE(at + 6);
      const length = bytes.readUInt32LE(at + 8);
      const offset = bytes.readUInt32LE(at + 12);
      assert.ok(offset + length <= bytes.length, "image data inside the file");
      return [size, bits];
    });
    assert.deepEqual(
      entries.sort((a, b) => a[0] - b[0]),
      [16, 24, 32, 48, 64, 128, 256].map((size) => [size, 32]),
    );
  });
});
