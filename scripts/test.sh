#!/usr/bin/env bash
# The one test command: installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the unit tests (with the Debian package's: built, installed
# and removed again), then the Node end-to-end tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$root/build/asan}"

"$root/scripts/deps.sh"
# Compiler-cache entries are shared by every checkout of the tree.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON
fi
cmake --build "$build"

# Before the unit tests: the package's tests use the MCP SDK client from here too.
(cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

cd "$root/tests/e2e"
CORVANE_BIN="$build/src/app/corvane" CORVANE_MCP_TESTSERVER="$build/tests/mcp/corvane-mcp-testserver" \
  CORVANE_SERVICE_TESTSERVER="$build/tests/service/corvane-service-testserver" \
  CORVANE_OAUTH_TESTSERVER="$build/tests/quickoauth/corvane-oauth-testserver" \
  npm test
