#!/usr/bin/env bash
# Builds the C++ benchmarks (Release) and runs them with medians over repetitions, then the
# Python-level benchmarks. Reports go to build/bench/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py="$root/.venv/bin/python"
out="$root/build/bench"
mkdir -p "$out"
bash scripts/install_deps.sh --bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON >/dev/null
ninja -C build/release -j 8 bench_container_load bench_dsp bench_fft bench_processor bench_matmul
grep -m1 'model name' /proc/cpuinfo || true
lscpu | grep -E '^(L2|L3) cache' || true
"$py" bench/make_bench_model.py "$out/bench10.qelmodel" 10
reps=(--benchmark_repetitions=9 --benchmark_report_aggregates_only=true)
QEL_BENCH_MODEL="$out/bench10.qelmodel" build/release/bench/bench_container_load "${reps[@]}" \
  | tee "$out/container_load.txt"
build/release/bench/bench_dsp "${reps[@]}" | tee "$out/dsp.txt"
# The FFT candidates interleaved on one core, so that load from elsewhere hits them alike.
taskset -c 0 build/release/bench/bench_fft --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 --benchmark_out="$out/fft.json" --benchmark_out_format=json \
  | tee "$out/fft.txt"
python3 bench/fft_table.py "$out/fft.json" | tee "$out/fft.md"
build/release/bench/bench_processor "${reps[@]}" | tee "$out/processor.txt"
build/release/bench/bench_matmul "${reps[@]}" --benchmark_min_time=0.1 \
  --benchmark_out="$out/matmul.json" --benchmark_out_format=json | tee "$out/matmul.txt"
python3 bench/matmul_table.py "$out/matmul.json" | tee "$out/matmul.md"
if [ -f bench/bench_processor.py ]; then
  "$py" bench/bench_processor.py | tee "$out/processor_python.txt"
fi
# The enhancement networks against PyTorch and ONNX Runtime on the same weights (the peers are
# benchmark tools only, never test or engine dependencies).
"$py" -m pip install -q onnxruntime onnx || true
if "$py" -c "import torch, onnx, onnxruntime" 2>/dev/null; then
  ninja -C build/release -j 8 bench_dfn
  "$py" bench/bench_dfn.py --bench build/release/bench/bench_dfn | tee "$out/dfn.md"
  ninja -C build/release -j 8 bench_fast_enhancer
  "$py" bench/bench_fast_enhancer.py --bench build/release/bench/bench_fast_enhancer \
    | tee "$out/fast_enhancer.md"
fi
# Target-speaker processors against the plain DeepFilterNet processor of the same size.
ninja -C build/release -j 8 bench_tse
PYTHONPATH="$root/tools" "$py" -m qelmodel.export --kind dfn --preset full "$out/dfn48.qelmodel"
PYTHONPATH="$root/tools" "$py" -m qelmodel.export --kind tse --preset full "$out/tse48.qelmodel"
PYTHONPATH="$root/tools" "$py" -m qelmodel.export --kind tse --preset full --fusion-hidden 256 \
  "$out/tse48_hidden.qelmodel"
QEL_BENCH_DFN="$out/dfn48.qelmodel" QEL_BENCH_TSE="$out/tse48.qelmodel" \
  QEL_BENCH_TSE_HIDDEN="$out/tse48_hidden.qelmodel" build/release/bench/bench_tse "${reps[@]}" \
  | tee "$out/tse.txt"
# Audio-quality analysis: cost per analysed second and collector pushes while analysing.
ninja -C build/release -j 8 bench_analysis
for net in unet crnn; do
  PYTHONPATH="$root/tools" "$py" -m qelmodel.export --kind "$net" "$out/${net}48.qelmodel"
done
# The collector alone: the realistic framing, and a degenerate one the pair refuses.
PYTHONPATH="$root/tools" "$py" bench/make_analysis_model.py "$out/analysis48.qelmodel"
PYTHONPATH="$root/tools" "$py" bench/make_analysis_model.py "$out/analysis_hop1.qelmodel" \
  --sample-rate 16000 --fft 320 --hop 1 --frames 2000
QEL_BENCH_UNET="$out/unet48.qelmodel" QEL_BENCH_CRNN="$out/crnn48.qelmodel" \
  QEL_BENCH_ANALYSIS="$out/analysis48.qelmodel" QEL_BENCH_ANALYSIS_HOP1="$out/analysis_hop1.qelmodel" \
  build/release/bench/bench_analysis "${reps[@]}" | tee "$out/analysis.txt"
# Model download from a loopback catalogue against curl on the same URL.
"$py" bench/bench_download.py | tee "$out/download.txt"
"$py" bench/bench_download.py --https | tee -a "$out/download.txt"
