#!/usr/bin/env bash
# Runs every test: the C++ suites (release, then AddressSanitizer + UndefinedBehaviorSanitizer),
# the C example (also built against the installed package), the engine cross-built for aarch64
# with its suites run under qemu, the Python suite, a bounded fuzz run over the container
# decoder, and the self-contained wheel in a fresh venv.
# Installs what it needs first, so it works on a fresh machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QEL_JOBS:-$(nproc)}"
fuzz_seconds="${QEL_FUZZ_SECONDS:-30}"

bash scripts/install_deps.sh
bash scripts/build_python.sh
py="$root/.venv/bin/python"

# Test containers written by the Python container writer, shared by the C++ suites.
fixtures="$root/build/fixtures"
PYTHONPATH="$root/tools" "$py" -m qelmodel.fixtures "$fixtures" >/dev/null
export QEL_TEST_FIXTURES="$fixtures"
# Layer and network cases computed by the PyTorch reference networks, the C++ suites' oracle.
oracle="$root/build/oracle"
rm -rf "$oracle"
PYTHONPATH="$root/tools" "$py" -m qelmodel.oracle "$oracle" --quiet
export QEL_TEST_ORACLE="$oracle"

echo "== C++ tests (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON >/dev/null
ninja -C build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== C package: cmake --install, the examples built and run against the installed copy"
bash scripts/test_c_package.sh build/release

echo "== C++ DSP tests with the FFTW backend (-DQEL_FFT=fftw)"
cmake -S . -B build/fftw -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_FFT=fftw >/dev/null
ninja -C build/fftw -j "$jobs" test_dsp
build/fftw/tests/cpp/test_dsp --gtest_brief=1

echo "== aarch64: the engine and its C++ suites cross-built and run under qemu, the C package"
bash scripts/install_deps.sh --aarch64
bash scripts/test_aarch64.sh

echo "== C++ tests (address + undefined sanitizers)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_SANITIZE=address,undefined >/dev/null
ninja -C build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== C++ tests of the threaded parts (thread sanitizer)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=thread >/dev/null
tsan_suites=(test_dsp test_processor test_engine_api test_downloader test_py_threads test_telemetry)
ninja -C build/tsan -j "$jobs" "${tsan_suites[@]}"
for t in "${tsan_suites[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/cpp/$t --gtest_brief=1
done

echo "== fuzzing the container decoder for ${fuzz_seconds}s per target"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_FUZZER=ON -DQEL_SANITIZE=address,undefined >/dev/null
ninja -C build/fuzz -j "$jobs" fuzz_container fuzz_section fuzz_dfn fuzz_analysis fuzz_manifest
# Whole containers exercise the header and checksums; bare sections reach the value decoder.
PYTHONPATH="$root/tools" "$py" -m qelmodel.fuzz_seeds build/fuzz/seeds-container >/dev/null
PYTHONPATH="$root/tools" "$py" -m qelmodel.fuzz_seeds build/fuzz/seeds-section --sections >/dev/null
# Runnable enhancement networks: whatever decodes must bind to a processor or be refused.
PYTHONPATH="$root/tools" "$py" -m qelmodel.fuzz_seeds build/fuzz/seeds-dfn --dfn >/dev/null
# Analysis networks: whatever decodes must make a pair that analyses or be refused.
PYTHONPATH="$root/tools" "$py" -m qelmodel.fuzz_seeds build/fuzz/seeds-analysis --analysis >/dev/null
# Catalogue manifests: one complete, one with every kind of value in ignored keys.
mkdir -p build/fuzz/seeds-manifest
printf '{"models": {"m": {"versions": {"v6": {"file": "f/m.qelmodel", "filename": "m.qelmodel", "checksum": "00ff"}}}}}' \
  >build/fuzz/seeds-manifest/entry.json
printf '{"models": {}, "x": [null, true, -1, 2.5e3, "\\u00e9", {"y": []}]}' \
  >build/fuzz/seeds-manifest/ignored.json
for target in container section dfn analysis manifest; do
  corpus="build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  log="build/fuzz/$target.log"
  if ! build/fuzz/tests/fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "build/fuzz/seeds-$target" 2>"$log"; then
    tail -n 60 "$log"
    echo "fuzz_$target found a failure" >&2
    exit 1
  fi
  echo "fuzz_$target: $(grep -E 'stat::number_of_executed_units' "$log")"
done

echo "== smoke training: a few steps of each task on a tiny corpus, then the export"
smoke="$root/build/train-smoke"
rm -rf "$smoke"
# Both kinds of voices, and a noise bank of one small package, as the real recipe makes them.
PYTHONPATH="$root/tools" "$py" -m qelmodel.data build "$smoke/corpus48k" --rate 48000 \
  --utterances 8 --jobs 2 --sources piper=0.5,debian=0.5
PYTHONPATH="$root/tools" "$py" -m qelmodel.data noises "$smoke/noises48k" --rate 48000 \
  --debs "$root/build/data/debs" --scratch "$smoke/scratch" --jobs 2 --packages minetest-data
PYTHONPATH="$root/tools" "$py" -m qelmodel.train enhance \
  tools/qelmodel/train/configs/enhance_smoke.json --fresh --no-progress
"$py" -m qel_sdk info "$smoke/enhance.qelmodel" >/dev/null
# The detector learns from the corpus's own alignment here (silero labels are training-only).
PYTHONPATH="$root/tools" "$py" -m qelmodel.data build "$smoke/corpus16k" --rate 16000 \
  --utterances 8 --jobs 2
PYTHONPATH="$root/tools" "$py" -m qelmodel.train vad \
  tools/qelmodel/train/configs/vad_smoke.json --fresh --no-progress
"$py" -m qel_sdk info "$smoke/vad.qelmodel" >/dev/null

echo "== Python tests"
"$py" -m pytest -q tests/python

echo "== documentation: the site built with warnings as errors, every snippet run"
"$py" -m pip install -q -r docs/requirements.txt
rm -rf build/docs
"$py" -m sphinx -W --keep-going -q -b html docs build/docs
"$py" -m pytest -q tests/python/test_docs_snippets.py

echo "== self-contained wheel: built, repaired, installed alone into a fresh venv"
wheel="$(bash scripts/build_wheel.sh build/wheelhouse)"  # a failed build stops the run here
bash scripts/test_wheel.sh "$wheel"
