"""python -m qelmodel.data build OUT_DIR --rate R --utterances N [--jobs J] [--seed S]
    [--sources piper=0.85,debian=0.15] [--prompts DEBS]"""

import argparse
import json

from .corpus import build_corpus


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.data")
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build", help="synthesise a speech corpus")
    b.add_argument("out")
    b.add_argument("--rate", type=int, default=48000)
    b.add_argument("--utterances", type=int, default=3000)
    b.add_argument("--jobs", type=int, default=6)
    b.add_argument("--seed", type=int, default=0)
    b.add_argument("--sources", default="debian=1",
                   help="weights of the voices speaking the texts, e.g. piper=0.85,debian=0.15")
    b.add_argument("--prompts", metavar="DEBS",
                   help="also every recorded prompt, from this package cache (fetched if missing)")
    nz = sub.add_parser("noises", help="build the bank of recorded noises")
    nz.add_argument("out")
    nz.add_argument("--rate", type=int, default=48000)
    nz.add_argument("--debs", default="build/data/debs", help="cache of downloaded .deb files")
    nz.add_argument("--scratch", default=None, help="where packages are unpacked "
                    "(default: beside --debs)")
    nz.add_argument("--jobs", type=int, default=2)
    nz.add_argument("--packages", default=None, help="comma-separated subset of the packages")
    args = ap.parse_args(argv)
    if args.cmd == "noises":
        from .recorded import PACKAGES, build_bank

        packages = tuple(args.packages.split(",")) if args.packages else PACKAGES
        unknown = sorted(set(packages) - set(PACKAGES))
        if unknown:
            ap.error(f"unknown packages {unknown}; known: {', '.join(PACKAGES)}")
        s = build_bank(args.out, rate=args.rate, debs=args.debs, scratch=args.scratch,
                       jobs=args.jobs, packages=packages, log=lambda m: print(m, flush=True))
        print(json.dumps({"rate": s["rate"], "train_files": s["train_files"],
                          "train_hours": round(s["train_seconds"] / 3600, 3),
                          "heldout": len(s["heldout"]), "refused": len(s["refused"])}))
        return 0
    sources = {k: float(v) for k, v in (kv.split("=") for kv in args.sources.split(","))}
    summary = build_corpus(args.out, rate=args.rate, utterances=args.utterances,
                           jobs=args.jobs, seed=args.seed, sources=sources,
                           prompt_debs=args.prompts)
    print(json.dumps({k: v for k, v in summary.items() if k != "voices"}),
          f"{len(summary['voices'])} voices")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
