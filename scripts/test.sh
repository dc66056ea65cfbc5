#!/usr/bin/env bash
# Runs every test: the C++ suites (release, then AddressSanitizer + UndefinedBehaviorSanitizer),
# the C example, the Python suite, and a bounded fuzz run over the container decoder.
# Installs what it needs first, so it works on a fresh machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QEL_JOBS:-$(nproc)}"
fuzz_seconds="${QEL_FUZZ_SECONDS:-90}"

bash scripts/install_deps.sh
bash scripts/build_python.sh
py="$root/.venv/bin/python"

# Test containers written by the Python container writer, shared by the C++ suites.
fixtures="$root/build/fixtures"
PYTHONPATH="$root/tools" "$py" -m qelmodel.fixtures "$fixtures" >/dev/null
export QEL_TEST_FIXTURES="$fixtures"

echo "== C++ tests (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON >/dev/null
ninja -C build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== C++ tests (address + undefined sanitizers)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_SANITIZE=address,undefined >/dev/null
ninja -C build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== fuzzing the container decoder for ${fuzz_seconds}s"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_FUZZER=ON -DQEL_SANITIZE=address,undefined >/dev/null
ninja -C build/fuzz -j "$jobs" fuzz_container
seeds="$root/build/fuzz-seeds"
corpus="$root/build/fuzz-corpus"
mkdir -p "$corpus"
PYTHONPATH="$root/tools" "$py" -m qelmodel.fuzz_seeds "$seeds" >/dev/null
build/fuzz/tests/fuzz/fuzz_container -max_total_time="$fuzz_seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$seeds" 2>build/fuzz/fuzz.log || {
  tail -n 60 build/fuzz/fuzz.log
  echo "fuzzer found a failure" >&2
  exit 1
}
grep -E 'stat::number_of_executed_units' build/fuzz/fuzz.log || true

echo "== Python tests"
"$py" -m pytest -q tests/python
