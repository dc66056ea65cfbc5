"""Writes an analysis model of any framing for the collector benchmark.

    python bench/make_analysis_model.py OUT [--sample-rate R] [--fft N] [--hop H] [--frames F]

A small random-weight U-Net; only the framing matters to the collector. The defaults are the
realistic 48 kHz framing (20 ms fft, 10 ms hop, five seconds). `--sample-rate 16000 --fft 320
--hop 1 --frames 2000` is a framing that passes every container check but costs a transform and
a publication per sample; the engine refuses it at pair creation.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from qelmodel import export  # noqa: E402
from qelmodel import network as nw  # noqa: E402
from qelmodel.reference.analysis import ObservabilityUnet, random_analysis_net  # noqa: E402
from qelmodel.reference.dfn import noise_spectra  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--sample-rate", type=int, default=48000)
    ap.add_argument("--fft", type=int, default=960)
    ap.add_argument("--hop", type=int, default=480)
    ap.add_argument("--frames", type=int, default=500)
    a = ap.parse_args()
    head = nw.AudioInsightCrnnHeadConfig([16], nw.Activation.ReLU, nw.Activation.Sigmoid, 1.0)
    cfg = nw.ObservabilityUnetConfig(fft_size=a.fft, unused=0, base_channels=4,
                                     conv_kernel=(3, 3), encoder_stages=2, head_1_outputs=3,
                                     head_2_outputs=7)
    rng = np.random.default_rng(0)
    # Batch norms are fitted on a short stretch: the statistics do not matter here.
    spectra = np.ascontiguousarray(
        noise_spectra(a.fft, a.fft // 2, 50, rng).transpose(0, 2, 1))
    net = random_analysis_net(ObservabilityUnet(cfg, head, head), spectra, rng)
    model = export.export_analysis(net, sample_rate=a.sample_rate, fft_size=a.fft,
                                   hop_size=a.hop, analysis_frames=a.frames,
                                   analysis_count=a.frames, model_id="analysis-framing",
                                   arena_sizes=(64 << 20,) * 3)
    data = model.to_bytes()
    Path(a.out).write_bytes(data)
    print(f"wrote {a.out}: {len(data) / 1e6:.1f} MB, hop {a.hop}, {a.frames} frames")
    return 0


if __name__ == "__main__":
    sys.exit(main())
