#!/usr/bin/env bash
# The memory of abandoned MCP sessions: corvane in -mode http, with clients that open sessions
# over the endpoint and never end them. Prints the driver's line for no sessions, for as many as
# the endpoint keeps, and for ten times that.
#
#   bench/sessions.sh
#
# Builds the same Release tree as bench/compare.sh (CORVANE_BENCH_BUILD_DIR overrides it) and
# runs in a scratch folder that it removes at the end. Only loopback is used.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_BENCH_BUILD_DIR:-$root/build/bench}"

"$root/scripts/deps.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF -DCORVANE_STATIC_DEPS=ON >/dev/null
cmake --build "$build" --target corvane corvane-bench-sessions >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
port_of() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
secret=benchSessionsSecretPath0123456789

for sessions in 0 1000 10000; do
  home="$scratch/$sessions"
  mkdir -p "$home/data" "$home/cache"
  chmod 700 "$home/data"
  mcp_port=$(port_of) panel_port=$(port_of)
  printf '{"allow_legacy_token":true,"secret_path":"%s","port":%d,"dashboard_port":%d}' \
    "$secret" "$mcp_port" "$panel_port" >"$home/data/config.json"
  chmod 600 "$home/data/config.json"
  HALYARD_DATA_DIR="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$build/bench/corvane-bench-sessions" --url "http://127.0.0.1:$mcp_port/$secret" \
    --bearer "$secret" --sessions "$sessions" -- "$build/src/app/corvane" -mode http -no-tunnel \
    2>"$home/stderr" || { cat "$home/stderr" >&2; exit 1; }
done
