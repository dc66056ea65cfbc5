"""Per-hop cost of the FastEnhancer network at its native rate (16 kHz, fft 512, hop 256 = 16 ms,
one thread) in the engine and in two peers on the same weights, sizes tiny / base / small:

- engine: bench_fast_enhancer (Google Benchmark), medians over repetitions;
- PyTorch: the reference module's streaming forward_frame, frame by frame;
- ONNX Runtime: the same streaming frame exported to ONNX with the GRU states as inputs and
  outputs (one intra-op thread), checked against PyTorch before it is timed.

The three are measured in rounds, interleaved (engine, PyTorch, ONNX Runtime, then again), so
that a change in the machine's load hits all of them alike; each figure is the median over the
rounds of the per-round medians.

    .venv/bin/python bench/bench_fast_enhancer.py [--bench build/release/bench/bench_fast_enhancer]
                                                  [--markdown OUT.md] [--sizes tiny base small]
"""

from __future__ import annotations

import statistics
import sys
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench"))

from bench_dfn import (check_ort, cpu_line, markdown_table, ort_call_overhead,  # noqa: E402
                       ort_session, parse_arguments, run_engine, run_sizes, time_ort,
                       time_torch)
from qelmodel.export import (export_fast_enhancer, fast_enhancer_preset_config,  # noqa: E402
                             write_model)
from qelmodel.reference.dfn import noise_spectra  # noqa: E402
from qelmodel.reference.fast_enhancer import parameter_count, random_fast_enhancer  # noqa: E402

SAMPLE_RATE = 16000
# ONNX Runtime real-time factors on a server core for networks of these sizes: the anchor.
ANCHOR_ORT_RTF = {"tiny": 0.012, "base": 0.022, "small": 0.034}


class Frame(torch.nn.Module):
    """forward_frame with the block states as separate tensors, for export."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, window, *states):
        y, new = self.net.forward_frame(window, list(states))
        return (y, *new)


def state_names(net) -> list[str]:
    return [f"h{j}" for j in range(len(net.zero_states()))]


def hop_windows(net, frames: int, seed: int) -> list[torch.Tensor]:
    spectra = torch.from_numpy(noise_spectra(net.fft_size, net.fft_size // 2, frames, seed))[None]
    wins = net.windows(spectra)[0]  # [T, 2, F, W]
    return [wins[t:t + 1].contiguous() for t in range(wins.shape[0])]


def export_onnx(net, path: str) -> None:
    names = state_names(net)
    states = tuple(net.zero_states())
    window = torch.zeros(1, 2, net.bins, net.window)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Frame(net).eval(), (window, *states), path, dynamo=False,
                          opset_version=17, input_names=["window", *names],
                          output_names=["spectrum", *[f"o_{n}" for n in names]])


def measure(size: str, args, work: Path) -> dict:
    net = random_fast_enhancer(fast_enhancer_preset_config(size), args.seed)
    model = export_fast_enhancer(net, sample_rate=SAMPLE_RATE,
                                 model_id=f"fast-enhancer-{size}-random")
    model_path = work / f"fe_{size}.qelmodel"
    write_model(model, model_path)
    hop_seconds = model.metadata.stft.hop_size / SAMPLE_RATE
    windows = hop_windows(net, 400, args.seed + 1)
    names = state_names(net)

    onnx_path = str(work / f"fe_{size}.onnx")
    export_onnx(net, onnx_path)
    sess = ort_session(onnx_path)
    ort_err = check_ort(net, sess, windows, frame=Frame(net), state_names=names)
    if ort_err > 1e-4:
        raise SystemExit(f"{size}: ONNX Runtime differs from PyTorch by {ort_err:.2e} (> 1e-4)")

    engine, torch_us, ort_us = [], [], []
    flop = gflops = None
    for _ in range(args.rounds):
        eng = run_engine(args.bench, model_path, args.reps, "FastEnhancerForward/warm")
        fw = eng["FastEnhancerForward/warm"]
        engine.append(fw["us"])
        flop, gflops = fw["FLOP"], fw["GFLOP/s"]
        torch_us.append(statistics.median(time_torch(net, windows, args.warmup, args.hops)))
        ort_us.append(statistics.median(time_ort(sess, windows, net.zero_states(), args.warmup,
                                                 args.hops, names)))
    cold = run_engine(args.bench, model_path, args.reps,
                      "FastEnhancerForward/cold")["FastEnhancerForward/cold"]["us"]
    e = statistics.median(engine)
    return dict(size=size, params=parameter_count(net), flop=flop, engine_us=e,
                engine_spread=(min(engine), max(engine)), engine_cold_us=cold,
                gflops=flop / (e * 1e-6) * 1e-9, bench_gflops=gflops,
                torch_us=statistics.median(torch_us), ort_us=statistics.median(ort_us),
                ort_spread=(min(ort_us), max(ort_us)),
                ort_overhead_us=ort_call_overhead(str(work / "passthrough.onnx"), windows,
                                                  net.zero_states(), args.warmup, args.hops,
                                                  names),
                ort_err=ort_err, hop_seconds=hop_seconds)


def table(rows: list[dict], info: dict, args) -> str:
    lines = [
        "# FastEnhancer per-hop benchmark (16 kHz, fft 512, hop 16 ms, one thread)",
        "",
        cpu_line(info),
        f"{args.rounds} interleaved rounds; per round the engine's Google Benchmark median of "
        f"{args.reps} repetitions and the peers' medians of {args.hops} hops after "
        f"{args.warmup} warm-up hops; torch {torch.__version__} (1 thread), onnxruntime "
        f"{__import__('onnxruntime').__version__} (intra 1, inter 1, sequential). Flush-to-zero "
        "on in all three. Random weights, same weights everywhere.",
    ]
    rtf = lambda us, r: us / 1e6 / r["hop_seconds"]  # noqa: E731
    body = [
        ("parameters", lambda r: f"{r['params'] / 1e3:.1f} k"),
        ("FLOP per hop (analytic)", lambda r: f"{r['flop'] / 1e6:.2f} M"),
        ("**engine µs/hop**", lambda r: f"**{r['engine_us']:.1f}** "
            f"({r['engine_spread'][0]:.0f}–{r['engine_spread'][1]:.0f})"),
        ("engine µs/hop, weights flushed first", lambda r: f"{r['engine_cold_us']:.1f}"),
        ("**engine real-time factor**", lambda r: f"**{rtf(r['engine_us'], r):.4f}**"),
        ("engine GFLOP/s", lambda r: f"{r['gflops']:.1f}"),
        ("PyTorch µs/hop", lambda r: f"{r['torch_us']:.1f}"),
        ("ONNX Runtime µs/hop", lambda r: f"{r['ort_us']:.1f} "
            f"({r['ort_spread'][0]:.0f}–{r['ort_spread'][1]:.0f})"),
        ("ONNX Runtime µs/hop net of run() overhead",
            lambda r: f"{r['ort_us'] - r['ort_overhead_us']:.1f} "
                      f"({r['ort_overhead_us']:.1f} overhead)"),
        ("PyTorch RTF / ORT RTF",
            lambda r: f"{rtf(r['torch_us'], r):.4f} / {rtf(r['ort_us'], r):.4f}"),
        ("anchor ORT RTF (server core)", lambda r: f"{ANCHOR_ORT_RTF[r['size']]:.3f}"),
        ("**speed-up vs PyTorch**", lambda r: f"**{r['torch_us'] / r['engine_us']:.2f}×**"),
        ("**speed-up vs ONNX Runtime**", lambda r: f"**{r['ort_us'] / r['engine_us']:.2f}×**"),
        ("speed-up vs ORT net of overhead",
            lambda r: f"{(r['ort_us'] - r['ort_overhead_us']) / r['engine_us']:.2f}×"),
        ("ORT vs PyTorch max rel. diff", lambda r: f"{r['ort_err']:.1e}"),
    ]
    goals = []
    for r in rows:
        s = r["ort_us"] / r["engine_us"]
        goals.append(f"- {r['size']}: ≥1.5× faster than ORT: {'met' if s >= 1.5 else 'missed'} "
                     f"({s:.2f}×)")
        if r["size"] == "base":
            goals.append(f"- base: real-time factor below 0.01: "
                         f"{'met' if rtf(r['engine_us'], r) < 0.01 else 'missed'} "
                         f"({rtf(r['engine_us'], r):.4f})")
    return "\n".join([*lines, "", *markdown_table(rows, body), "", "Goals:", *goals, ""])


def main(argv=None) -> int:
    args = parse_arguments(
        argv, __doc__, "bench_fast_enhancer", ["tiny", "base", "small"], 1000, 100, 5,
        lambda ap: ap.add_argument("--rounds", type=int, default=5,
                                   help="interleaved rounds of the three measurements"))
    return run_sizes(args, measure, table)


if __name__ == "__main__":
    sys.exit(main())
