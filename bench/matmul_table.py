"""Turns bench_matmul's JSON output into markdown: median ns per call and GFLOP/s per shape and
library, each library's ratio to the scalar peer, and what each library did per call."""

import json
import sys
from collections import OrderedDict


def main(path: str) -> None:
    with open(path) as f:
        doc = json.load(f)
    rows: "OrderedDict[str, dict]" = OrderedDict()
    libs: list[str] = []
    skipped: "OrderedDict[str, dict]" = OrderedDict()
    effects: "OrderedDict[str, dict]" = OrderedDict()
    for b in doc["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        parts = name.split("/")
        threads = ""
        if parts[-1].startswith("threads:"):
            threads = parts.pop()
        _, group, shape, layout, lib = parts[:5]
        key = f"{group} {shape} {layout}" + (f" ({threads})" if threads else "")
        if lib not in libs:
            libs.append(lib)
        if b.get("error_occurred"):
            skipped.setdefault(key, {})[lib] = b.get("error_message", "")
            rows.setdefault(key, {})[lib] = None
            continue
        if b.get("aggregate_name", "median") != "median":
            continue
        rows.setdefault(key, {})[lib] = b
        e = effects.setdefault(lib, {"allocs": 0.0, "locks": 0.0, "maps": 0.0, "threads": 0.0,
                                     "setup": 0.0, "first": 0.0, "err": 0.0})
        e["allocs"] = max(e["allocs"], b.get("allocs", 0.0))
        e["locks"] = max(e["locks"], b.get("locks", 0.0))
        e["maps"] = max(e["maps"], b.get("maps", 0.0))
        e["threads"] = max(e["threads"], b.get("threads_added", 0.0))
        e["setup"] = max(e["setup"], b.get("setup_allocs", 0.0))
        e["first"] = max(e["first"], b.get("first_allocs", 0.0))
        e["err"] = max(e["err"], b.get("max_err", 0.0))

    print("Median ns per call (GFLOP/s); x = speed-up over the scalar loop in the same run; "
          "- = layout not supported without a packing copy.\n")
    print("| shape (m x k x n), B layout | " + " | ".join(libs) + " |")
    print("|---|" + "---|" * len(libs))
    for key, by_lib in rows.items():
        peer = next((lib for lib in libs if lib.startswith("scalar")), None)
        ref = by_lib.get(peer) if peer else None
        cells = []
        for lib in libs:
            b = by_lib.get(lib)
            if b is None:
                cells.append("-")
                continue
            ns = b["real_time"]
            gf = b.get("FLOPS", 0.0) / 1e9
            cell = f"{ns:,.0f} ({gf:.1f})"
            if ref is not None and lib != peer:
                cell += f" {ref['real_time'] / ns:.1f}x"
            cells.append(cell)
        print(f"| {key} | " + " | ".join(cells) + " |")

    print("\nPer call, worst case over all shapes (calling thread; threads = started by the "
          "library on first use):\n")
    print("| library | allocs/call | locks/call | mmap/call | threads started | setup allocs "
          "| first-call allocs | max abs err |")
    print("|---|---|---|---|---|---|---|---|")
    for lib, e in effects.items():
        print(f"| {lib} | {e['allocs']:g} | {e['locks']:g} | {e['maps']:g} | {e['threads']:g} | "
              f"{e['setup']:g} | {e['first']:g} | {e['err']:.2g} |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/matmul.json")
