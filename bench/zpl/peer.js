// The peer for the label-image benchmark: zpl-image converting a file's pixels to a ^GFA field,
// in-process, with every decoder it can be paired with on this machine. zpl-image takes RGBA
// pixels only, so each configuration is decoder + encoding; the fastest one per image is the
// peer's figure. Times are CPU time (all threads) per conversion, like the C++ benchmark's.
//
//   node peer.js FILE...   ->  one JSON object per line
"use strict";

const fs = require("fs");
const path = require("path");
const { rgbaToACS, rgbaToZ64 } = require("zpl-image");

function optional(name) {
    try {
        return require(name);
    } catch {
        return null;
    }
}
const sharp = optional("sharp");
const PNG = optional("pngjs")?.PNG;
const jpeg = optional("jpeg-js");
const omggif = optional("omggif");
const bmp = optional("bmp-js");
const UTIF = optional("utif");
if (sharp) {
    sharp.cache(false);  // a cached decode of the same buffer would not be a conversion
}

function format(buf) {
    if (buf[0] === 0x89 && buf[1] === 0x50) return "png";
    if (buf[0] === 0xff && buf[1] === 0xd8) return "jpeg";
    if (buf.toString("latin1", 0, 3) === "GIF") return "gif";
    if (buf.toString("latin1", 0, 2) === "BM") return "bmp";
    const tag = buf.toString("latin1", 0, 2);
    if (tag === "II" || tag === "MM") return "tiff";
    return "unknown";
}

// Decoders: name -> (buf) => {data: RGBA bytes, width}; sync ones, or async (sharp).
const decoders = {
    png: [
        sharp && ["sharp", sharpDecode],
        PNG && ["pngjs", (buf) => { const p = PNG.sync.read(buf); return { data: p.data, width: p.width }; }],
    ],
    jpeg: [
        sharp && ["sharp", sharpDecode],
        jpeg && ["jpeg-js", (buf) => {
            const j = jpeg.decode(buf, { useTArray: true, formatAsRGBA: true, maxMemoryUsageInMB: 1024 });
            return { data: j.data, width: j.width };
        }],
    ],
    gif: [
        sharp && ["sharp", sharpDecode],
        omggif && ["omggif", (buf) => {
            const g = new omggif.GifReader(buf);
            const data = new Uint8Array(g.width * g.height * 4);
            g.decodeAndBlitFrameRGBA(0, data);
            return { data, width: g.width };
        }],
    ],
    bmp: [
        // libvips has no BMP loader; bmp-js hands back A, B, G, R bytes.
        bmp && ["bmp-js", (buf) => {
            const b = bmp.decode(buf);
            const src = b.data;
            const data = new Uint8Array(src.length);
            for (let i = 0; i < src.length; i += 4) {
                data[i] = src[i + 3]; data[i + 1] = src[i + 2]; data[i + 2] = src[i + 1]; data[i + 3] = 255;
            }
            return { data, width: b.width };
        }],
    ],
    tiff: [
        sharp && ["sharp", sharpDecode],
        UTIF && ["utif", (buf) => {
            const ifds = UTIF.decode(buf);
            UTIF.decodeImage(buf, ifds[0]);
            return { data: UTIF.toRGBA8(ifds[0]), width: ifds[0].width };
        }],
    ],
};

async function sharpDecode(buf) {
    const { data, info } = await sharp(buf, { limitInputPixels: false, pages: 1 })
        .ensureAlpha().raw().toBuffer({ resolveWithObject: true });
    return { data, width: info.width };
}

const encoders = [
    ["ACS", (d) => { const r = rgbaToACS(d.data, d.width, { notrim: true }); return r.acs.length; }],
    ["Z64", (d) => { const r = rgbaToZ64(d.data, d.width, { notrim: true }); return r.z64.length; }],
];

function cpuMs() {
    const u = process.cpuUsage();
    return (u.user + u.system) / 1000;
}

async function measure(fn, budgetMs) {
    for (let i = 0; i < 2; i++) await fn();  // warm the JIT
    let runs = 0;
    const c0 = cpuMs();
    const w0 = process.hrtime.bigint();
    let out;
    do {
        out = await fn();
        runs++;
    } while (cpuMs() - c0 < budgetMs && runs < 200);
    return {
        cpu_ms: (cpuMs() - c0) / runs,
        wall_ms: Number(process.hrtime.bigint() - w0) / 1e6 / runs,
        out_bytes: out,
        runs,
    };
}

async function main() {
    const budget = Number(process.env.PEER_BUDGET_MS || 1000);
    for (const file of process.argv.slice(2)) {
        const buf = fs.readFileSync(file);
        const fmt = format(buf);
        const result = { file: path.basename(file), format: fmt, configs: [] };
        const candidates = (decoders[fmt] || []).filter(Boolean);
        if (candidates.length === 0) {
            result.error = `no decoder for ${fmt}`;
        }
        for (const [decName, decode] of candidates) {
            for (const [encName, encode] of encoders) {
                const name = `${decName}+${encName}`;
                try {
                    const r = await measure(async () => encode(await decode(buf)), budget);
                    result.configs.push({ name, ...r });
                } catch (e) {
                    result.configs.push({ name, error: String(e && e.message || e).split("\n")[0] });
                }
            }
        }
        const ok = result.configs.filter((c) => !c.error);
        if (ok.length > 0) {
            result.best = ok.reduce((a, b) => (b.cpu_ms < a.cpu_ms ? b : a));
        } else if (!result.error) {
            result.error = result.configs.map((c) => `${c.name}: ${c.error}`).join("; ");
        }
        process.stdout.write(JSON.stringify(result) + "\n");
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
