// Reading a QR code the way a phone's camera would: from the pixels of a
// screenshot (pngjs to decode the PNG, jsQR to find and read the symbol).
import { readFileSync } from 'node:fs';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';

/**
 * The text of the QR code in the PNG `file`, looked for in `region`
 * ({x, y, width, height} in the image's pixels; the whole image without it),
 * or null when no code can be read there.
 */
export function readQrCode(file, region) {
  const png = PNG.sync.read(readFileSync(file));
  const r = region ?? { x: 0, y: 0, width: png.width, height: png.height };
  const x0 = Math.max(0, Math.floor(r.x));
  const y0 = Math.max(0, Math.floor(r.y));
  const width = Math.min(png.width - x0, Math.ceil(r.width));
  const height = Math.min(png.height - y0, Math.ceil(r.height));
  const pixels = new Uint8ClampedArray(width * height * 4);
  for (let row = 0; row < height; row += 1) {
    const from = ((y0 + row) * png.width + x0) * 4;
    pixels.set(png.data.subarray(from, from + width * 4), row * width * 4);
  }
  return jsQR(pixels, width, height)?.data ?? null;
}
