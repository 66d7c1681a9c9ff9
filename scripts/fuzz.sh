#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# in build/fuzz and runs each in turn for the given number of seconds (default 60).
#   scripts/fuzz.sh [seconds] [target...]     # targets by name, e.g. http_frame; default all
# CORVANE_FUZZ_RUNS=N also ends each run after N executions. Each target starts from its seed
# corpus (tests/fuzz/corpus/<target>, read only) and the inputs it found on earlier runs
# (build/fuzz/corpus/<target>); crashes land in build/fuzz/artifacts. Copy a crash into the seed
# corpus once it is fixed, so that the test build replays it. Exits non-zero after any finding.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${1:-60}"
shift || true

all_targets=(mcp_message http_frame mcp_listener panel_api oauth_endpoints oauth_state
  access_token config_file tunnel_output)
[[ "$(uname -s)" == Linux ]] && all_targets+=(root)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

cxx="${CXX:-$(command -v clang++-14 || command -v clang++)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [[ ! -f "$build/build.ninja" ]]; then
  CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=OFF
fi
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts" "$build/logs"
failed=0
summary=()
for target in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$target"
  found="$build/corpus/$target"
  mkdir -p "$found"
  flags=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$target-")
  [[ -n "${CORVANE_FUZZ_RUNS:-}" ]] && flags+=(-runs="$CORVANE_FUZZ_RUNS")
  [[ -f "$root/tests/fuzz/$target.dict" ]] && flags+=(-dict="$root/tests/fuzz/$target.dict")
  case "$target" in
    root) flags+=(-max_len=2048 -len_control=0) ;;
    http_frame | mcp_listener | panel_api | oauth_endpoints | access_token)
      flags+=(-max_len=16384) ;;
  esac
  corpora=("$found")
  [[ -d "$seeds" ]] && corpora+=("$seeds")
  log="$build/logs/$target.log"
  echo "== $target (${seconds}s)"
  start=$(date +%s)
  status=ok
  "$build/tests/fuzz/${target}_fuzz" "${flags[@]}" "${corpora[@]}" >"$log" 2>&1 || status=FAILED
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' ||
    true)
  summary+=("$(printf '%-16s %10s executions %6ss  %s' "$target" "${runs:-?}" \
    "$(($(date +%s) - start))" "$status")")
  if [[ $status != ok ]]; then
    failed=1
    tail -40 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
