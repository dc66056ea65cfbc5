#!/usr/bin/env bash
# Tests the self-contained wheel ($1, default the one in dist/) as a user gets it: installed
# alone (with the cli extra and pytest) into a new virtual environment, then, with
# LD_LIBRARY_PATH empty,
#   - ldd on every library of the installed package: each must resolve inside the package or
#     to glibc and the C/C++ runtime;
#   - `python -m qel_sdk info` and the smoke tests of tests/python (marker `smoke`),
# both with the system's copies of every library the wheel carries hidden (bound over by
# /dev/null in a private mount namespace), except those the Python interpreter itself links.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
wheel="${1:-$(ls -t "$root"/dist/qel_sdk-*manylinux*.whl 2>/dev/null | head -n 1)}"
[ -f "$wheel" ] || { echo "no wheel (run scripts/build_wheel.sh first)" >&2; exit 1; }
wheel="$(cd "$(dirname "$wheel")" && pwd)/$(basename "$wheel")"
python="${QEL_WHEEL_PYTHON:-python3}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
venv_py="$work/venv/bin/python"
"$venv_py" -m pip install -q "$wheel[cli]" pytest pytest-asyncio 2>&1 | grep -v '^WARNING: Location' >&2 || true
"$venv_py" -c 'import qel_sdk' # fails loudly when the install did not work
site="$("$venv_py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
package="$(readlink -f "$site/qel_sdk")"
carried="$(readlink -f "$site/qel_sdk.libs")"

# The system libraries the wheel carries copies of: a copy is named like the file it came
# from with "-<hash>" before the first dot.
system_dirs="$(ldconfig -v 2>/dev/null | awk -F: '/^\// { print $1 }')"
interpreter_libs="$( { ldd "$(readlink -f "$venv_py")"; \
  find "$("$venv_py" -c 'import sysconfig; print(sysconfig.get_config_var("DESTSHARED"))')" \
    -name '*.so' -exec ldd {} \; ; } 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' \
  | xargs -r readlink -f | sort -u)"
hidden=()
for copy in "$carried"/*; do
  original="$(basename "$copy" | sed -E 's/-[0-9a-f]{8}\././')"
  for dir in $system_dirs; do
    [ -e "$dir/$original" ] || continue
    real="$(readlink -f "$dir/$original")"
    grep -qxF "$real" <<<"$interpreter_libs" || hidden+=("$real")
  done
done
[ ${#hidden[@]} -gt 0 ] || { echo "found none of the carried libraries on the system" >&2; exit 1; }
printf '%s\n' "${hidden[@]}" | sort -u >"$work/hidden"

PYTHONPATH="$root/tools" "$venv_py" -c '
import sys, qelmodel
open(sys.argv[1], "wb").write(qelmodel.enhancement_identity_model(48000, 960, 480).to_bytes())
' "$work/identity.qelmodel"

cat >"$work/inside.sh" <<'EOF'
set -euo pipefail
work="$1" package="$2" carried="$3" root="$4"
while read -r lib; do mount --bind /dev/null "$lib"; done <"$work/hidden"
export LD_LIBRARY_PATH=
# Every dependency resolves inside the package or to glibc, libstdc++ or libgcc_s.
system='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|lib(c|m|dl|rt|pthread|resolv)\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'
failed=0
for lib in "$package"/*.so* "$carried"/*; do
  while read -r name arrow path _; do
    [ "$arrow" != "=>" ] || [ "$path" = "not" ] || path="$(readlink -f "$path")"  # no "..", no links
    case "$arrow:$path" in
      "=>:$package/"* | "=>:$carried/"*) continue ;;
      "=>:not") ;;
      *) [[ "$(basename "$name")" =~ $system ]] && continue ;;  # by soname; the vDSO, the loader
    esac
    echo "$(basename "$lib"): $name $arrow $path" >&2
    failed=1
  done < <(ldd "$lib")
done
[ "$failed" -eq 0 ] || { echo "libraries resolving outside the wheel" >&2; exit 1; }

cd "$work"  # nothing of the source tree on the import path but tests/python and tools
"$work/venv/bin/python" -c 'import qel_sdk, sys; sys.exit(not qel_sdk.__file__.startswith(sys.argv[1]))' "$package"
"$work/venv/bin/python" -m qel_sdk info "$work/identity.qelmodel"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider -c "$root/pyproject.toml" \
  --rootdir "$root" -m smoke $(grep -l 'pytest.mark.smoke' "$root"/tests/python/test_*.py)
EOF
unshare --mount bash "$work/inside.sh" "$work" "$package" "$carried" "$root"
echo "wheel $(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB, tested in a fresh venv"
