#!/usr/bin/env bash
# Installs the Debian packages the engine needs to build, test, fuzz and benchmark.
# Safe to run again: packages already present are left alone.
# --bench also installs the peer GEMM libraries that only bench/bench_matmul links.
# --screenshots also installs headless Chromium, to take pictures of the built documentation
# pages (never needed by the build or the tests).
# --aarch64 also installs the cross compiler, qemu's user-mode emulator and the arm64 builds of
# the libraries the engine and its C++ tests link (scripts/test_aarch64.sh). The toolchain and
# qemu are build and test tools only (GPL), never linked into the engine.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libfftw3-dev          # the -DQEL_FFT=fftw build (GPL-2) and the FFT benchmark's peer
  zlib1g-dev            # CRC-32 of the container checksums
  libeigen3-dev         # matrix multiply of the networks (header-only)
  libgtest-dev          # C++ unit tests
  libbenchmark-dev      # C++ benchmarks
  clang-14 libclang-rt-14-dev llvm-14  # libFuzzer over the container decoder
  clang-format-14       # source formatting
  libcpp-httplib-dev    # model download and metric export: HTTP(S) client (MIT), over OpenSSL
  ca-certificates       # the system trust store for HTTPS
  libssl-dev            # TLS of the HTTP client; model download: SHA-256 of the model files
  nlohmann-json3-dev    # model download: manifest reader (SAX, reports repeated keys)
  curl openssl          # download benchmark peer; test certificates
  # training data: speech synthesisers and sox (pitch, tempo, resampling)
  festival festvox-us-slt-hts festvox-kallpc16k festvox-kdlpc16k flite espeak-ng sox
  ffmpeg                # training data: decodes the recorded prompts and game sounds
  bible-kjv bible-kjv-text dict-devil  # training data: public-domain English text for the voices
  alsa-utils            # evaluation: its spoken channel names are real recorded speech
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ "${1:-}" = "--bench" ]; then
  packages+=(
    libopenblas-serial-dev libblis-serial-dev libxsmm-dev libdnnl-dev
    libxnnpack-dev libpthreadpool-dev  # xnnpack.h includes pthreadpool.h
  )
fi

if [ "${1:-}" = "--screenshots" ]; then
  packages+=(chromium fonts-dejavu-core)
fi

if [ "${1:-}" = "--aarch64" ]; then
  packages+=(
    g++-aarch64-linux-gnu qemu-user file
    # The headers only (libeigen3-dev, nlohmann-json3-dev) are the host's; these are arm64 builds.
    zlib1g-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libcpp-httplib-dev:arm64
  )
  # The arm64 packages come from the same Debian archive; the missing ones below trigger the
  # apt-get update that reads its arm64 lists.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
