#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, one after another, and fails when
# any of them finds a crash.
#   fuzz/run.sh BUILD_DIR SECONDS
# Each target fuzzes a copy of its seeds kept in BUILD_DIR/fuzz-corpus/<name> (what it finds
# stays there for the next run; the repository's corpus is never written), with the inputs of
# fuzz/regressions/<name> as extra seeds. Logs go to BUILD_DIR/fuzz-logs/<name>.log and crashing
# inputs to BUILD_DIR/fuzz-artifacts/<name>/.
set -euo pipefail
build="${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}"
seconds="${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

passed=0
failed=0
for target in "$build"/fuzz/fuzz_*; do
  [[ -f "$target" && -x "$target" ]] || continue
  name="${target##*/fuzz_}"
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  if [[ -d "$here/corpus/$name" ]]; then
    cp -n "$here/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  seeds=("$corpus")
  [[ -d "$here/regressions/$name" ]] && seeds+=("$here/regressions/$name")
  if "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "${seeds[@]}" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "fuzz_$name: ok, ${runs:-?} inputs in ${seconds} s"
    passed=$((passed + 1))
  else
    echo "fuzz_$name: FAILED; the end of $log:"
    tail -n 60 "$log"
    grep -h "Test unit written to" "$log" || true
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
