"""python -m qelmodel.train enhance|vad CONFIG.json [--fresh] [--steps N] [--max-minutes M]
    [--stop-at STEP] [--weights FILE]"""

import argparse
import json

from .loop import export_weights, load_config, run


def _enhance():
    from .enhance import TASK
    return TASK


def _vad():
    from .vad import TASK
    return TASK


# one entry per task
TASKS = {"enhance": _enhance, "vad": _vad}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.train")
    ap.add_argument("task", choices=sorted(TASKS))
    ap.add_argument("config", help="JSON file of TrainConfig fields (paths relative to it)")
    ap.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    ap.add_argument("--steps", type=int)
    ap.add_argument("--max-minutes", type=float)
    ap.add_argument("--out", help="run directory (overrides the file's)")
    ap.add_argument("--export", help="container path (overrides the file's)")
    ap.add_argument("--no-progress", action="store_true")
    ap.add_argument("--stop-at", type=int, help="stop at this step, keeping the schedule")
    ap.add_argument("--weights", help="only export this checkpoint or best-weights file")
    args = ap.parse_args(argv)
    cfg = load_config(args.config, steps=args.steps, max_minutes=args.max_minutes,
                      stop_at=args.stop_at)
    if args.out:
        cfg.out = args.out
    if args.export:
        cfg.export = args.export
    if args.weights:
        summary = export_weights(TASKS[args.task](), cfg, args.weights)
    else:
        summary = run(TASKS[args.task](), cfg, fresh=args.fresh, progress=not args.no_progress)
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
