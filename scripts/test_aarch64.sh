#!/usr/bin/env bash
# Cross-builds the engine and its C++ suites for 64-bit ARM Linux (Release, with
# cmake/aarch64-linux-gnu.cmake), runs the suites that depend on the instruction set under
# qemu's user-mode emulator, then checks the installed C package for aarch64: an arm64
# libqel.so, headers, CMake and pkg-config files, and the examples built against it with the
# cross compiler and run under qemu. Needs `scripts/install_deps.sh --aarch64`.
# Emulated time says nothing about speed on real ARM cores; it is printed to keep the run bounded.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QEL_JOBS:-$(nproc)}"
py="${QEL_VENV:-$root/.venv}/bin/python"
build="$root/build/aarch64"
# The multiarch libc6:arm64 with its own loader (see the toolchain file for why not -L).
qemu=(qemu-aarch64)
unset QEMU_LD_PREFIX
started=$SECONDS

# Not here: test_engine_api and the examples' test start arm64 programs themselves (death tests,
# the real-time loop), which the host cannot exec without a binfmt_misc handler for qemu.
suites=(test_lattix test_qelmodel test_dsp test_model_runner test_processor test_realtime)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null
ninja -C "$build" -j "$jobs" qel qel_model_info qel_realtime_loop "${suites[@]}"
echo "aarch64 build: $((SECONDS - started)) s"

# The oracle and fixture files are the host's (scripts/test.sh exports them); made here if not.
if [ -z "${QEL_TEST_FIXTURES:-}" ]; then
  export QEL_TEST_FIXTURES="$build/fixtures"
  PYTHONPATH="$root/tools" "$py" -m qelmodel.fixtures "$QEL_TEST_FIXTURES" >/dev/null
fi
if [ -z "${QEL_TEST_ORACLE:-}" ]; then
  export QEL_TEST_ORACLE="$build/oracle"
  rm -rf "$QEL_TEST_ORACLE"
  PYTHONPATH="$root/tools" "$py" -m qelmodel.oracle "$QEL_TEST_ORACLE" --quiet
fi
export QEL_TEST_DATA="${QEL_TEST_DATA:-$root/../shared/data}"

# Cases left out because they take minutes emulated, each covered by a case that stays and by
# the native suites: the fast enhancer's whole-stream oracle (its streamed-frames case stays),
# and the no-allocation runs of the fast enhancer and the detector (the enhancement network's
# run, the processor models' and the analyzer's stay).
declare -A filter=(
  [test_model_runner]="-FastEnhancerOracle.BoundRunnerMatchesTheReference"
  [test_realtime]="-RealtimeSafetyFastEnhancer.*:RealtimeSafetyVad.*"
)
emulated=0
for t in "${suites[@]}"; do
  t0=$SECONDS
  "${qemu[@]}" "$build/tests/cpp/$t" --gtest_brief=1 --gtest_filter="${filter[$t]:-*}"
  echo "$t under qemu: $((SECONDS - t0)) s"
  emulated=$((emulated + SECONDS - t0))
done
echo "aarch64 suites under qemu: ${emulated} s"

# The C package as an aarch64 user meets it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(ls -d "$prefix"/lib*/ | head -n 1)"
libdir="${libdir%/}"
[ -f "$prefix/include/qel/qel.h" ]
[ -f "$libdir/cmake/qel/qelConfig.cmake" ] && [ -f "$libdir/cmake/qel/qelConfigVersion.cmake" ]
[ -f "$libdir/pkgconfig/qel.pc" ]
so="$(readlink -f "$libdir/libqel.so")"
file -b "$so" | grep -q "ELF 64-bit LSB shared object, ARM aarch64" || { file "$so"; exit 1; }
readelf -h "$so" | grep -qE "Machine: +AArch64" || { readelf -h "$so"; exit 1; }

cmake -S "$root/examples/c" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
ninja -C "$work/cmake-build" >/dev/null
grep -q "$prefix" "$work/cmake-build/CMakeCache.txt"  # qel_DIR names the installed package
# pkg-config over the installed arm64 package alone.
pc_flags="$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs qel)"
aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Werror -o "$work/realtime_loop_pc" \
  "$root/examples/c/realtime_loop.c" "$root/examples/c/wav_io.c" $pc_flags -Wl,-rpath,"$libdir"

PYTHONPATH="$root/tools" "$py" -c '
import sys, qelmodel
open(sys.argv[1], "wb").write(qelmodel.enhancement_identity_model(48000, 960, 480).to_bytes())
' "$work/identity.qelmodel"
speech="$QEL_TEST_DATA/speech_noisy_snr0_48k.wav"
"${qemu[@]}" "$work/cmake-build/qel_model_info" "$work/identity.qelmodel" >"$work/info.txt"
grep -q "rate: 48000 Hz" "$work/info.txt" || { cat "$work/info.txt"; exit 1; }
for loop in "$work/cmake-build/qel_realtime_loop" "$work/realtime_loop_pc"; do
  file -b "$loop" | grep -q "ARM aarch64" || { file "$loop"; exit 1; }
  # Only the installed library may be loaded: its directory is the one run path.
  readelf -d "$loop" | grep -E "RUNPATH|RPATH" | grep -qF "$libdir" || { readelf -d "$loop"; exit 1; }
  LD_LIBRARY_PATH= "${qemu[@]}" "$loop" "$work/identity.qelmodel" "$speech" "$work/identity.wav"
  # The identity network's output lines up with the input to float precision.
  "$py" - "$speech" "$work/identity.wav" <<'PY'
import sys
import numpy as np
import soundfile as sf
source, rate = sf.read(sys.argv[1], dtype="float32")
identity, identity_rate = sf.read(sys.argv[2], dtype="float32")
assert identity_rate == rate and len(identity) == len(source)
assert np.max(np.abs(identity - source)) < 1e-5, np.max(np.abs(identity - source))
PY
done
echo "aarch64 C package: installed, examples cross-built with CMake and pkg-config, run under qemu"
echo "aarch64: $((SECONDS - started)) s in all (${emulated} s of emulated suites)"
