"""Writes a container of about SIZE_MB megabytes for the load benchmark.

    python bench/make_bench_model.py OUT [SIZE_MB]

A DeepFilterNet-style network at 48 kHz whose filterbank tensors carry the bulk of the bytes, so
that the file is dominated by the data region as a real model's is.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import qelmodel  # noqa: E402
from qelmodel import factories as fx  # noqa: E402
from qelmodel.tensors import Tensor  # noqa: E402


def main() -> int:
    out = sys.argv[1]
    size_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rng = np.random.default_rng(1)
    model = fx.random_model("enhancement", "dfn", rng, sample_rate=48000, fft_size=960)
    floats = int(size_mb * 1e6 / 4) // 2
    half = rng.standard_normal(floats).astype(np.float32)
    model.network.params.erb_fb = Tensor.from_array(half)
    model.network.params.erb_inv_fb = Tensor.from_array(half[::-1].copy())
    data = model.to_bytes()
    Path(out).write_bytes(data)
    print(f"wrote {out}: {len(data) / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
