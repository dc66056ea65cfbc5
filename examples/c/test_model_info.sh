#!/bin/sh
# Checks the model-info example ($1):
#   fails <path> [<re>]  must exit non-zero with one "error:" line (matching the extended regex)
#   prints <path> <re>   must exit 0 with output matching the extended regex (one line)
#   fixtures             must load every .qelmodel in $QEL_TEST_FIXTURES (77 = skipped)
info="$1"
mode="$2"
case "$mode" in
  fails)
    if out=$("$info" "$3" 2>&1); then
      echo "expected a failure, got: $out"
      exit 1
    fi
    echo "$out"
    [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] && printf '%s' "$out" | grep -q '^error: ' &&
      printf '%s' "$out" | grep -Eq "${4:-.}"
    ;;
  prints)
    out=$("$info" "$3" 2>&1) || { echo "failed: $out"; exit 1; }
    echo "$out"
    printf '%s' "$out" | tr '\n' ' ' | grep -Eq "$4"
    ;;
  fixtures)
    [ -n "${QEL_TEST_FIXTURES:-}" ] || { echo "QEL_TEST_FIXTURES not set"; exit 77; }
    found=0
    for model in "$QEL_TEST_FIXTURES"/*.qelmodel; do
      [ -f "$model" ] || continue
      found=1
      "$info" "$model" || { echo "failed on $model"; exit 1; }
    done
    [ "$found" -eq 1 ] || { echo "no .qelmodel file in $QEL_TEST_FIXTURES"; exit 77; }
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
