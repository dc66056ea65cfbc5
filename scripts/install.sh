#!/usr/bin/env bash
# Installs everything (Debian packages, the Python venv and the qel_sdk package) and runs the
# demo job: writes an identity model and a random-weight DeepFilterNet model and runs the
# command-line tool on them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
bash scripts/build_python.sh
py="$root/.venv/bin/python"

demo="$root/build/demo"
mkdir -p "$demo"
PYTHONPATH="$root/tools" "$py" -m qelmodel.demo "$demo/identity_48k.qelmodel"
"$py" -m qel_sdk info "$demo/identity_48k.qelmodel"
# A full-size enhancement network with random weights (no trained model ships yet): it shows the
# network running through the whole engine, not what a trained one sounds like.
PYTHONPATH="$root/tools" "$py" -m qelmodel.export --preset full "$demo/dfn_full_random.qelmodel"
"$py" -m qel_sdk info "$demo/dfn_full_random.qelmodel"
noisy="$root/../shared/data/speech_noisy_snr0_48k.wav"
if [ -f "$noisy" ] && "$py" -m qel_sdk enhance --help >/dev/null 2>&1; then
  "$py" -m qel_sdk enhance "$noisy" "$demo/enhanced.wav" --model "$demo/identity_48k.qelmodel"
  "$py" -m qel_sdk enhance "$noisy" "$demo/enhanced_dfn.wav" --model "$demo/dfn_full_random.qelmodel"
  echo "wrote $demo/enhanced.wav and $demo/enhanced_dfn.wav"
fi
