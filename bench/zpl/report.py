"""Prints the label-rendering figures from one bench/zpl/run: our stages (Google Benchmark JSON),
the peer's (peer.js lines) and the peak memory of tallowbird-zpl. Targets are reported, never
asserted. Usage: report.py WORKDIR
"""

import json
import math
import os
import sys

MIB = 1024 * 1024


def geomean(values):
    values = [v for v in values if v and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def main():
    work = sys.argv[1]
    ours = {}
    packlist = {}
    with open(os.path.join(work, "ours.json")) as f:
        for b in json.load(f)["benchmarks"]:
            stage, _, image = b["name"].partition("/")
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            entry = {"ms": b["cpu_time"] * scale, "bytes": b.get("out_bytes")}
            if stage == "packlist":
                packlist[image] = entry
            else:
                ours.setdefault(image, {})[stage] = entry

    peer = {}
    path = os.path.join(work, "peer.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                peer[r["file"]] = r

    rss = {}
    for image in ours:
        p = os.path.join(work, "rss", image)
        if os.path.exists(p):
            with open(p) as f:
                text = f.read().split()
                rss[image] = int(text[-1]) if text else None

    def ms(v):
        return f"{v:7.2f}" if v is not None else "    n/a"

    print()
    print("Label images: CPU ms per conversion (lower is better). decode = the decoding library alone")
    print("into a full RGBA buffer (the floor); bw = black/white from that buffer; ours = our decoder,")
    print("rows straight to black/white; total = bytes to label text, as the server runs it.")
    print("peer = zpl-image in its fastest configuration here (any decoder, ACS or Z64);")
    print("peer-js = zpl-image with pure-JavaScript decoders as its README shows them.")
    print()
    head = (f"{'image':24} {'decode':>7} {'bw':>7} {'ours':>7} {'fit':>7} {'encode':>7} {'total':>7}"
            f" {'out KB':>7} {'RSS MiB':>7} {'/floor':>6} {'peer':>7} {'x peer':>6} {'peer-js':>7}"
            f" {'x js':>6}  peer config")
    print(head)
    print("-" * len(head))
    floor_ratios, peer_ratios, js_ratios = [], [], []
    notes = []
    for image in sorted(ours, key=lambda n: (n.rsplit(".", 1)[-1], n)):
        s = ours[image]
        get = lambda k: s[k]["ms"] if k in s else None  # noqa: E731
        total, floor = get("total"), get("floor")
        ratio_floor = total / floor if total and floor else None
        if ratio_floor:
            floor_ratios.append(ratio_floor)
        p = peer.get(image, {})
        best = p.get("best")
        js = [c for c in p.get("configs", []) if "cpu_ms" in c and not c["name"].startswith("sharp")]
        js_best = min(js, key=lambda c: c["cpu_ms"]) if js else None
        x_peer = best["cpu_ms"] / total if best and total else None
        x_js = js_best["cpu_ms"] / total if js_best and total else None
        if x_peer:
            peer_ratios.append(x_peer)
        if x_js:
            js_ratios.append(x_js)
        if p.get("error"):
            notes.append(f"  {image}: the peer cannot convert it ({p['error']})")
        for c in p.get("configs", []):
            if "error" in c:
                notes.append(f"  {image}: peer configuration {c['name']} failed: {c['error']}")
        out_kb = (s["total"]["bytes"] or 0) / 1024 if "total" in s else None
        r = rss.get(image)
        print(f"{image:24} {ms(floor)} {ms(get('bw'))} {ms(get('decode_bw'))} {ms(get('fit'))}"
              f" {ms(get('encode'))} {ms(total)} {out_kb:7.1f} {(r / 1024 if r else 0):7.1f}"
              f" {(f'{ratio_floor:6.2f}' if ratio_floor else '   n/a')}"
              f" {ms(best['cpu_ms'] if best else None)} {(f'{x_peer:6.2f}' if x_peer else '   n/a')}"
              f" {ms(js_best['cpu_ms'] if js_best else None)} {(f'{x_js:6.2f}' if x_js else '   n/a')}"
              f"  {best['name'] if best else 'cannot decode this format'}")
    if notes:
        print()
        print("Peer notes:")
        print("\n".join(notes))

    print()
    print("Targets (reported, not asserted):")
    within = sum(1 for r in floor_ratios if r <= 1.0)
    print(f"  total <= 1.0 x floor on every image: {within} of {len(floor_ratios)};"
          f" worst {max(floor_ratios):.2f}x, geometric mean {geomean(floor_ratios):.2f}x")
    fast = sum(1 for r in peer_ratios if r >= 1.5)
    print(f"  >= 1.5 x faster than the peer per image: {fast} of {len(peer_ratios)};"
          f" slowest {min(peer_ratios):.2f}x")
    print(f"  >= 3 x faster than the peer in geometric mean: {geomean(peer_ratios):.2f}x"
          f" (against peer-js: {geomean(js_ratios):.2f}x, slowest {min(js_ratios):.2f}x)")
    png300 = rss.get("label-300dpi.png")
    if png300:
        print(f"  peak RSS of tallowbird-zpl on the 1200 x 1800 PNG < 16 MiB:"
              f" {png300 / 1024:.1f} MiB ({png300} KiB)")
    for name, e in sorted(packlist.items()):
        print(f"  packing slip {name}: {e['ms'] * 1000:.1f} us CPU (target: well under 100 us)")


if __name__ == "__main__":
    main()
