#!/usr/bin/env bash
# Installs everything (Debian packages, the Python venv and the qel_sdk package) and runs the
# demo job: the command-line tool on the shared noisy speech, through an identity model and
# through the trained models that ship with the package.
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
"$py" -m qel_sdk info "$("$py" -c 'import qel_sdk; print(qel_sdk.models.default_enhancement())')"
noisy="$root/../shared/data/speech_noisy_snr0_48k.wav"
if [ -f "$noisy" ] && "$py" -m qel_sdk enhance --help >/dev/null 2>&1; then
  "$py" -m qel_sdk enhance "$noisy" "$demo/identity.wav" --model "$demo/identity_48k.qelmodel"
  # No model named: the trained enhancement model and detector that ship with the package.
  "$py" -m qel_sdk enhance "$noisy" "$demo/enhanced.wav"
  "$py" -m qel_sdk vad "$noisy" --json "$demo/speech.json"
  echo "wrote $demo/identity.wav, $demo/enhanced.wav and $demo/speech.json"
fi
