// Test-only: renders the ZPL sample label to a PNG for a person to look at, and checks that the
// picture is a 4 x 6 inch label at 203 dpi.
//   node render_zpl.mjs LABEL.zpl OUT.png
import fs from "node:fs";
import { ready } from "zpl-renderer-js";

const [input, output] = process.argv.slice(2);
const { api } = await ready;
// 4 x 6 inches at 8 dots per millimetre (203 dpi).
const png = Buffer.from(await api.zplToBase64Async(fs.readFileSync(input, "utf8"), 101.6, 152.4, 8), "base64");
fs.writeFileSync(output, png);
const width = png.readUInt32BE(16);
const height = png.readUInt32BE(20);
// The renderer rounds millimetres up to whole dots.
if (png.toString("latin1", 1, 4) !== "PNG" || Math.abs(width - 812) > 2 || Math.abs(height - 1218) > 2) {
  console.error(`not a 4 x 6 inch label picture at 203 dpi: ${width} x ${height}`);
  process.exit(1);
}
console.log(`${output}: ${width} x ${height}`);
