"""python -m qelmodel.data build OUT_DIR --rate R --utterances N [--jobs J] [--seed S]"""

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
    args = ap.parse_args(argv)
    summary = build_corpus(args.out, rate=args.rate, utterances=args.utterances,
                           jobs=args.jobs, seed=args.seed)
    print(json.dumps({k: v for k, v in summary.items() if k != "voices"}),
          f"{len(summary['voices'])} voices")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
