#!/usr/bin/env bash
# Checks the C/C++ package as a user meets it: `cmake --install` of a configured build ($1,
# default build/release) into a temporary prefix, the examples built against that prefix alone
# (as a CMake project through find_package(qel CONFIG), and with the compiler driven by
# pkg-config), then the real-time example run over the shared noisy speech with an identity
# and a random-weight network.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
py="${QEL_VENV:-$root/.venv}/bin/python"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(ls -d "$prefix"/lib*/ | head -n 1)"

# The examples as their own project; nothing of the source tree but examples/c is visible.
cmake -S "$root/examples/c" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
ninja -C "$work/cmake-build" >/dev/null
grep -q "$prefix" "$work/cmake-build/CMakeCache.txt"  # qel_DIR names the installed package

# The version file: this minor release is found, the next one is not.
version="$("$py" -c 'import qel_sdk; print(qel_sdk.get_sdk_version())')"
next_minor="$(echo "$version" | awk -F. '{ print $1 "." $2 + 1 }')"
mkdir -p "$work/version"
cat >"$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.24)
project(qel_version_check LANGUAGES NONE)
find_package(qel ${WANTED} CONFIG REQUIRED)
CMAKE
cmake -S "$work/version" -B "$work/version/ok" -DCMAKE_PREFIX_PATH="$prefix" \
  -DWANTED="${version%.*}" >/dev/null
if cmake -S "$work/version" -B "$work/version/newer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DWANTED="$next_minor" >/dev/null 2>&1; then
  echo "find_package(qel $next_minor) accepted version $version" >&2
  exit 1
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion qel)" = "$version" ]
cc -std=c11 -Wall -Wextra -Werror -o "$work/realtime_loop_pc" "$root/examples/c/realtime_loop.c" \
  "$root/examples/c/wav_io.c" $(pkg-config --cflags --libs qel) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qel)"

# Models from the container tools: an identity network and a random-weight enhancement network.
PYTHONPATH="$root/tools" "$py" -c '
import sys, qelmodel
open(sys.argv[1], "wb").write(qelmodel.enhancement_identity_model(48000, 960, 480).to_bytes())
' "$work/identity.qelmodel"
PYTHONPATH="$root/tools" "$py" -m qelmodel.export --preset mid "$work/random.qelmodel" >/dev/null

speech="$(for d in "$root/.." "$root/../.." "$root/../../.."; do
  [ -f "$d/shared/data/speech_noisy_snr0_48k.wav" ] && echo "$d/shared/data/speech_noisy_snr0_48k.wav" && break
done)"
[ -n "$speech" ] || { echo "shared test audio missing" >&2; exit 1; }

for loop in "$work/cmake-build/qel_realtime_loop" "$work/realtime_loop_pc"; do
  # Only the installed library may be loaded.
  ldd "$loop" | grep -F "libqel.so" | grep -qF "$prefix" || { ldd "$loop"; exit 1; }
  LD_LIBRARY_PATH= "$loop" "$work/identity.qelmodel" "$speech" "$work/identity.wav"
  LD_LIBRARY_PATH= "$loop" "$work/random.qelmodel" "$speech" "$work/random.wav" 0.8
  # Identity: the output lines up with the input to float precision; random network: same
  # length and rate, finite, and changed.
  "$py" - "$speech" "$work/identity.wav" "$work/random.wav" <<'PY'
import sys
import numpy as np
import soundfile as sf
source, rate = sf.read(sys.argv[1], dtype="float32")
identity, identity_rate = sf.read(sys.argv[2], dtype="float32")
random, random_rate = sf.read(sys.argv[3], dtype="float32")
assert identity_rate == rate == random_rate and len(identity) == len(source) == len(random)
assert np.max(np.abs(identity - source)) < 1e-5, np.max(np.abs(identity - source))
assert np.all(np.isfinite(random)) and np.max(np.abs(random - source)) > 1e-3
PY
done
"$work/cmake-build/qel_model_info" "$work/identity.qelmodel" >/dev/null
echo "C package: installed, examples built with CMake and pkg-config, run against $prefix"
