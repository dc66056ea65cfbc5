"""Writes one small model for trying the command-line tool.

    python -m qelmodel.demo OUT.qelmodel [--kind enhancement|identity]
                                         [--sample-rate R --fft N --hop H]

"enhancement" (default): Enhancement metadata with the given framing (48 kHz, fft 960, hop 480
unless told otherwise) and the Identity network, which passes audio through unchanged.
"identity": Identity metadata and network (fixed 48 kHz framing).
"""

from __future__ import annotations

import argparse
import os
import sys

from .factories import enhancement_identity_model, identity_model


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m qelmodel.demo", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--kind", choices=("enhancement", "identity"), default="enhancement")
    ap.add_argument("--sample-rate", type=int, default=48000)
    ap.add_argument("--fft", type=int, default=960)
    ap.add_argument("--hop", type=int, default=480)
    args = ap.parse_args(argv)
    if args.kind == "identity":
        model = identity_model("identity-48k")
    else:
        model = enhancement_identity_model(args.sample_rate, args.fft, args.hop,
                                           model_id=f"identity-{args.sample_rate // 1000}k")
    parent = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(parent, exist_ok=True)
    with open(args.out, "wb") as f:
        f.write(model.to_bytes())
    print(f"wrote {args.out} ({model.id})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
