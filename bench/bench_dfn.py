"""Per-hop cost of the DeepFilterNet enhancement network (48 kHz, hop 10 ms, one thread) in the
engine and in two peers on the same weights, measured in one run:

- engine: bench_dfn (Google Benchmark), medians over repetitions, with the weights-read floor
  measured by the same binary;
- PyTorch: the reference module's streaming forward_frame, frame by frame;
- ONNX Runtime: the same streaming frame exported to ONNX with the GRU states as inputs and
  outputs, checked against PyTorch before it is timed.

    .venv/bin/python bench/bench_dfn.py [--bench build/release/bench/bench_dfn]
                                        [--markdown OUT.md] [--sizes full mid]

Both peers are timed per call from Python (time.perf_counter_ns around the call); the ONNX
Runtime figure is also given net of the cost of a Python-side run() of a trivial graph with the
same inputs and outputs, since that overhead is not the network's.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

from qelmodel.export import export_dfn, preset_config, write_model  # noqa: E402
from qelmodel.reference.dfn import noise_spectra, random_dfn  # noqa: E402

HOP_SECONDS = 480 / 48000


# --- machine ---------------------------------------------------------------------------------


def machine() -> dict:
    info = {}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        out = ""
    for line in out.splitlines():
        key, _, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if key in ("Model name", "CPU family", "Model", "L2 cache", "L3 cache",
                   "Hypervisor vendor"):
            info[key] = value
    info["load"] = " ".join(f"{v:.1f}" for v in os.getloadavg())
    info["python"] = platform.python_version()
    return info


def cpu_line(info: dict) -> str:
    cpu = info.get("Model name", "?")
    fam = f"family {info.get('CPU family', '?')} model {info.get('Model', '?')}"
    if "Hypervisor vendor" in info:
        fam += f", {info['Hypervisor vendor']} guest"
    return (f"CPU: {cpu} ({fam}); L2 {info.get('L2 cache', '?')}, L3 {info.get('L3 cache', '?')}; "
            f"load average at start {info['load']} (shared machine).")


def markdown_table(rows: list[dict], entries) -> list[str]:
    """A metric per line, (name, value of a row) in entries, a column per row's size."""
    cols = [r["size"] for r in rows]
    return ["| metric | " + " | ".join(cols) + " |", "|---|" + "---|" * len(cols),
            *(f"| {name} | " + " | ".join(fn(r) for r in rows) + " |" for name, fn in entries)]


def run_sizes(args, measure, table) -> int:
    """One thread everywhere, measure(size, args, work) per size, the table printed (and written
    to args.markdown)."""
    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    torch.set_flush_denormal(True)
    info = machine()
    with tempfile.TemporaryDirectory() as tmp:
        work = args.work_dir or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        rows = [measure(s, args, work) for s in args.sizes]
    text = table(rows, info, args)
    print(text)
    if args.markdown:
        args.markdown.write_text(text)
    return 0


# --- engine ----------------------------------------------------------------------------------


def run_engine(bench: Path, model: Path, reps: int, only: str | None = None) -> dict:
    cmd = [str(bench), str(model), "--benchmark_format=json",
           f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"]
    if only:
        cmd.append(f"--benchmark_filter={only}")
    env = dict(os.environ, QEL_BENCH_MODEL=str(model))
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        medians[b["run_name"]] = dict(b, us=b["real_time"] * scale)
    return medians


# --- peers -----------------------------------------------------------------------------------


class Frame(torch.nn.Module):
    """forward_frame with the three GRU states as separate tensors, for export."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, window, h_enc, h_erb, h_df):
        y, vad, st = self.net.forward_frame(window, (h_enc, h_erb, h_df))
        outs = [y, st.enc, st.erb, st.df]
        if vad is not None:
            outs.insert(1, vad)
        return tuple(outs)


def hop_windows(net, frames: int, seed: int) -> list[torch.Tensor]:
    spectra = torch.from_numpy(noise_spectra(net.fft_size, net.hop_size, frames, seed))[None]
    wins = net.windows(spectra)[0]  # [T, 2, F, W]
    return [wins[t:t + 1].contiguous() for t in range(wins.shape[0])]


def time_torch(net, windows, warmup: int, hops: int) -> list[float]:
    times = []
    states = tuple(net.zero_states())
    with torch.inference_mode():
        for i in range(warmup + hops):
            w = windows[i % len(windows)]
            t0 = time.perf_counter_ns()
            states = net.forward_frame(w, states)[-1]
            t1 = time.perf_counter_ns()
            if i >= warmup:
                times.append((t1 - t0) / 1e3)
    return times


def ort_session(path: str):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    so.add_session_config_entry("session.set_denormal_as_zero", "1")
    so.add_session_config_entry("session.intra_op.allow_spinning", "0")
    return ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])


STATE_NAMES = ("h_enc", "h_erb", "h_df")


def export_onnx(net, path: str) -> list[str]:
    frame = Frame(net).eval()
    states = tuple(net.zero_states())
    window = torch.zeros(1, 2, net.bins, net.window)
    outs = ["spectrum"] + (["vad"] if net.vad_head is not None else []) + \
        ["o_enc", "o_erb", "o_df"]
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(frame, (window, *states), path, dynamo=False, opset_version=17,
                          input_names=["window", *STATE_NAMES], output_names=outs)
    return outs


def check_ort(net, sess, windows, hops: int = 100, frame=None,
              state_names=STATE_NAMES) -> float:
    """Largest relative difference (to each output's peak) between ORT and torch over a stream;
    frame(window, *states) ends its outputs with the new states."""
    frame = (frame or Frame(net)).eval()
    k = len(state_names)
    ts = tuple(net.zero_states())
    os_ = [s.numpy() for s in ts]
    worst = 0.0
    with torch.inference_mode():
        for i in range(hops):
            w = windows[i]
            ref = [r.numpy() for r in frame(w, *ts)]
            got = sess.run(None, {"window": w.numpy(), **dict(zip(state_names, os_))})
            for r, g in zip(ref, got):
                worst = max(worst, float(np.abs(r - g).max() / max(np.abs(r).max(), 1e-30)))
            ts = tuple(torch.from_numpy(r) for r in ref[-k:])
            os_ = got[-k:]
    return worst


def time_ort(sess, windows, states, warmup: int, hops: int,
             state_names=STATE_NAMES) -> list[float]:
    feeds_w = [w.numpy() for w in windows]
    st = [s.numpy() for s in states]
    times = []
    for i in range(warmup + hops):
        feed = {"window": feeds_w[i % len(feeds_w)], **dict(zip(state_names, st))}
        t0 = time.perf_counter_ns()
        out = sess.run(None, feed)
        t1 = time.perf_counter_ns()
        st = out[-len(state_names):]
        if i >= warmup:
            times.append((t1 - t0) / 1e3)
    return times


def ort_call_overhead(path: str, windows, states, warmup: int, hops: int,
                      state_names=STATE_NAMES) -> float:
    """Median time of run() on a graph that passes the same inputs through unchanged."""
    import onnx
    from onnx import TensorProto, helper

    names = ["window", *state_names]
    arrays = [windows[0].numpy()] + [s.numpy() for s in states]
    ins = [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(a.shape))
           for n, a in zip(names, arrays)]
    outs = [helper.make_tensor_value_info("o_" + n, TensorProto.FLOAT, list(a.shape))
            for n, a in zip(names, arrays)]
    nodes = [helper.make_node("Identity", [n], ["o_" + n]) for n in names]
    g = helper.make_graph(nodes, "passthrough", ins, outs)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    onnx.save(m, path)
    sess = ort_session(path)
    feed = dict(zip(names, arrays))
    times = []
    for i in range(warmup + hops):
        t0 = time.perf_counter_ns()
        sess.run(None, feed)
        t1 = time.perf_counter_ns()
        if i >= warmup:
            times.append((t1 - t0) / 1e3)
    return statistics.median(times)


# --- one model size --------------------------------------------------------------------------


def measure(size: str, args, work: Path) -> dict:
    net = random_dfn(preset_config(size), args.seed)
    model_path = work / f"dfn_{size}.qelmodel"
    write_model(export_dfn(net, sample_rate=48000, model_id=f"dfn-{size}-random"), model_path)
    params = sum(p.numel() for p in net.parameters()) + net.erb_fb.numel() + net.erb_inv_fb.numel()

    eng = run_engine(args.bench, model_path, args.reps)
    # The exporter's default alternates the matrix orientation; the one-layout files show what
    # each of the engine's two paths costs on its own.
    layouts = {}
    for orientation in ("contiguous", "torch"):
        path = work / f"dfn_{size}_{orientation}.qelmodel"
        write_model(export_dfn(net, sample_rate=48000, model_id=f"dfn-{size}-random",
                               orientation=orientation), path)
        layouts[orientation] = run_engine(args.bench, path, args.reps,
                                          "DfnForward/warm")["DfnForward/warm"]["us"]
    windows = hop_windows(net, 400, args.seed + 1)

    torch_us = statistics.median(time_torch(net, windows, args.warmup, args.hops))

    onnx_path = str(work / f"dfn_{size}.onnx")
    export_onnx(net, onnx_path)
    sess = ort_session(onnx_path)
    ort_err = check_ort(net, sess, windows)
    if ort_err > 1e-4:
        raise SystemExit(f"{size}: ONNX Runtime differs from PyTorch by {ort_err:.2e} (> 1e-4)")
    states = tuple(net.zero_states())
    ort_us = statistics.median(time_ort(sess, windows, states, args.warmup, args.hops))
    ort_overhead = ort_call_overhead(str(work / "passthrough.onnx"), windows, states,
                                     args.warmup, args.hops)

    fw, fc = eng["DfnForward/warm"], eng["DfnForward/cold"]
    rw, rc = eng["WeightsRead/warm"], eng["WeightsRead/cold"]
    return dict(size=size, params=params, weight_bytes=fw["weight_bytes"], flop=fw["FLOP"],
                engine_us=fw["us"], engine_cold_us=fc["us"], gflops=fw["GFLOP/s"],
                floor_us=rw["us"], floor_cold_us=rc["us"], shift_us=eng["WindowShift"]["us"],
                contiguous_us=layouts["contiguous"], transposed_us=layouts["torch"],
                torch_us=torch_us, ort_us=ort_us, ort_overhead_us=ort_overhead,
                ort_err=ort_err)


def table(rows: list[dict], info: dict, args) -> str:
    lines = [
        "# DeepFilterNet per-hop benchmark (48 kHz, hop 10 ms, one thread)",
        "",
        cpu_line(info),
        f"Engine: Google Benchmark median of {args.reps} repetitions. Peers: median of "
        f"{args.hops} hops after {args.warmup} warm-up hops, torch {torch.__version__} "
        f"(1 thread), onnxruntime {__import__('onnxruntime').__version__} (intra 1, inter 1, "
        "sequential). Flush-to-zero on in all three. Random weights, same weights everywhere.",
    ]
    body = [
        ("parameters", lambda r: f"{r['params'] / 1e6:.2f} M"),
        ("weight bytes", lambda r: f"{r['weight_bytes'] / 2**20:.2f} MiB"),
        ("FLOP per hop (analytic)", lambda r: f"{r['flop'] / 1e6:.2f} M"),
        ("**engine µs/hop** (warm, exporter's mixed layout)",
            lambda r: f"**{r['engine_us']:.1f}**"),
        ("engine µs/hop, weights flushed first", lambda r: f"{r['engine_cold_us']:.1f}"),
        ("engine µs/hop, every matrix stored [in, out]",
            lambda r: f"{r['contiguous_us']:.1f}"),
        ("engine µs/hop, every matrix a transposed [out, in] view",
            lambda r: f"{r['transposed_us']:.1f}"),
        ("engine real-time factor", lambda r: f"{r['engine_us'] / 1e6 / HOP_SECONDS:.4f}"),
        ("engine GFLOP/s", lambda r: f"{r['gflops']:.2f}"),
        ("PyTorch µs/hop", lambda r: f"{r['torch_us']:.1f}"),
        ("ONNX Runtime µs/hop", lambda r: f"{r['ort_us']:.1f}"),
        ("ONNX Runtime µs/hop net of run() overhead",
            lambda r: f"{r['ort_us'] - r['ort_overhead_us']:.1f} "
                      f"({r['ort_overhead_us']:.1f} overhead)"),
        ("PyTorch RTF / ORT RTF",
            lambda r: f"{r['torch_us'] / 1e6 / HOP_SECONDS:.4f} / "
                      f"{r['ort_us'] / 1e6 / HOP_SECONDS:.4f}"),
        ("**speed-up vs PyTorch**", lambda r: f"**{r['torch_us'] / r['engine_us']:.2f}×**"),
        ("**speed-up vs ONNX Runtime**", lambda r: f"**{r['ort_us'] / r['engine_us']:.2f}×**"),
        ("speed-up vs ORT net of overhead",
            lambda r: f"{(r['ort_us'] - r['ort_overhead_us']) / r['engine_us']:.2f}×"),
        ("weights-read floor µs (warm, sequential sum)", lambda r: f"{r['floor_us']:.1f}"),
        ("weights-read µs (buffer flushed first)", lambda r: f"{r['floor_cold_us']:.1f}"),
        ("**engine / floor**", lambda r: f"**{r['engine_us'] / r['floor_us']:.2f}×**"),
        ("window shift µs (inside engine figure)", lambda r: f"{r['shift_us']:.2f}"),
        ("ORT vs PyTorch max rel. diff", lambda r: f"{r['ort_err']:.1e}"),
    ]
    goals = []
    for r in rows:
        if r["size"] == "full":
            goals.append(f"- full: ≥1.5× faster than ORT: "
                         f"{'met' if r['ort_us'] / r['engine_us'] >= 1.5 else 'missed'} "
                         f"({r['ort_us'] / r['engine_us']:.2f}×); within 1.5× of the floor: "
                         f"{'met' if r['engine_us'] / r['floor_us'] <= 1.5 else 'missed'} "
                         f"({r['engine_us'] / r['floor_us']:.2f}×)")
        if r["size"] == "mid":
            goals.append(f"- mid: ≥2× faster than ORT: "
                         f"{'met' if r['ort_us'] / r['engine_us'] >= 2 else 'missed'} "
                         f"({r['ort_us'] / r['engine_us']:.2f}×)")
    return "\n".join([*lines, "", *markdown_table(rows, body), "", "Goals:", *goals, ""])


def parse_arguments(argv, doc: str, target: str, sizes: list[str], hops: int, warmup: int,
                    reps: int, extra=None):
    """The options every network benchmark takes (extra(ap) adds its own)."""
    ap = argparse.ArgumentParser(description=doc,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", type=Path, default=ROOT / "build/release/bench" / target)
    ap.add_argument("--sizes", nargs="+", default=sizes, choices=sizes)
    ap.add_argument("--hops", type=int, default=hops)
    ap.add_argument("--warmup", type=int, default=warmup)
    ap.add_argument("--reps", type=int, default=reps)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--markdown", type=Path, default=None, help="also write the table here")
    ap.add_argument("--work-dir", type=Path, default=None,
                    help="where the containers and ONNX files go (default: a temporary folder)")
    if extra:
        extra(ap)
    args = ap.parse_args(argv)
    if not args.bench.exists():
        ap.error(f"{args.bench} not found; build the {target} target")
    return args


def main(argv=None) -> int:
    args = parse_arguments(argv, __doc__, "bench_dfn", ["full", "mid"], 2000, 200, 9)
    return run_sizes(args, measure, table)


if __name__ == "__main__":
    sys.exit(main())
