// Test-only: renders a ZPL label to a PNG so a person can look at it.
//   node render_zpl.mjs LABEL.zpl OUT.png
import fs from "node:fs";
import { ready } from "zpl-renderer-js";

const [input, output] = process.argv.slice(2);
const { api } = await ready;
// 4 x 6 inches at 8 dots per millimetre (203 dpi).
const png = await api.zplToBase64Async(fs.readFileSync(input, "utf8"), 101.6, 152.4, 8);
fs.writeFileSync(output, Buffer.from(png, "base64"));
