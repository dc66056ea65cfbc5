#!/usr/bin/env bash
# Builds the Python extension into /work/main/.venv (created on first use) and installs the
# tools needed to test it. Safe to run again: the venv, its packages and the scikit-build
# directory build/{wheel_tag} are reused, so a rebuild only recompiles what changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${QEL_VENV:-$root/.venv}"

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi

tools=(nanobind scikit-build-core numpy pytest pytest-asyncio hypothesis soundfile tqdm matplotlib
       opentelemetry-proto)
if ! "$venv/bin/python" -c 'import nanobind, scikit_build_core, numpy, pytest, pytest_asyncio, hypothesis, soundfile, tqdm, matplotlib, opentelemetry.proto' 2>/dev/null; then
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q "${tools[@]}"
fi

# Ray with Ray Data for the batch test on a local cluster; the default extra brings what
# `ray start` needs.
if ! "$venv/bin/python" -c 'import ray.data, opentelemetry.exporter.prometheus' 2>/dev/null; then
  "$venv/bin/pip" install -q "ray[default,data]>=2.40"
fi

# The reference networks (PyTorch, from the local wheel store), the container tools and the
# neural voices of the training data.
if ! "$venv/bin/python" -c 'import torch, qelmodel, piper, huggingface_hub' 2>/dev/null; then
  "$venv/bin/pip" install -q "$root/tools/qelmodel[torch,data]"
fi

# No build isolation: the build uses the venv's nanobind and scikit-build-core and keeps its
# CMake cache between runs.
"$venv/bin/pip" install -q --no-build-isolation --no-deps "$root"
