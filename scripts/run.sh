#!/usr/bin/env bash
# Builds a Release corvane when needed and runs it with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$root/build/release}"

"$root/scripts/deps.sh" >&2
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
    -DCORVANE_STATIC_DEPS=ON >&2
fi
cmake --build "$build" --target corvane >&2
exec "$build/src/app/corvane" "$@"
