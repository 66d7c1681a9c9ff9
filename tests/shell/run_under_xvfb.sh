#!/usr/bin/env bash
# Runs a test on a private X server with a private D-Bus session bus and private XDG folders, so
# that it never meets the desktop, the settings or a running copy of the user's.
set -euo pipefail
for tool in xvfb-run xauth dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-xvfb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/runtime"
export XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/runtime" HOME="$tmp/home" NO_AT_BRIDGE=1 CORVANE_PRIVATE_SESSION=1
mkdir -p "$HOME"
xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- "$@"
