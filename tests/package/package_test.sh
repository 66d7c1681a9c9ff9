#!/usr/bin/env bash
# The Debian package, as the README's "Install on Debian/Ubuntu" has a user make, install and
# remove it: built from the tree, checked by lintian, installed with apt-get, tried (corvane from
# the PATH, the user unit, MCP clients configured as the README shows, the application on a
# private X server), then removed without a file left behind. Skips (status 77) saying why where
# the package cannot be built or installed on this machine; never passes without installing.
# Argument: the source tree.
set -euo pipefail
root=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-query apt-get; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing: not a Debian system"
done
# The README's commands from the source tree, word for word but for sudo (as root) and -y -qq
# (no one is there to answer).
cd "$root"
deb=$(scripts/package.sh)
echo "built $deb"
version=$(dpkg-deb -f "$deb" Version)
lintian --fail-on error,warning "$deb" || fail "lintian reports the package"

[[ -d "$root/tests/e2e/node_modules/@modelcontextprotocol/sdk" ]] ||
  skip "the MCP SDK client is not installed (run npm ci in tests/e2e)"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  sudo -n true 2>/dev/null || skip "installing a package needs root or sudo without a password"
  as_root=(sudo -n)
fi
state=$(dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null || true)
[[ -z "$state" || "$state" == not-installed ]] ||
  skip "a corvane package is on this machine ($state); the test does not replace it"
for program in corvane tessellon-shell; do
  found=$(command -v "$program" || true)
  [[ -z "$found" ]] || skip "$found is already on the PATH; the installed $program could not be told apart"
done

installed=0
remove() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq corvane; }
trap '[[ $installed -eq 0 ]] || remove >/dev/null' EXIT
installed=1
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  -o DPkg::Lock::Timeout=300 ./build/package/corvane_*.deb
mapfile -t files < <(dpkg-query -L corvane)

[[ "$(command -v corvane)" == /usr/bin/corvane ]] || fail "corvane on the PATH is $(command -v corvane)"
[[ "$(corvane -version)" == "corvane $version" ]] || fail "corvane -version says '$(corvane -version)'"
unit=/usr/lib/systemd/user/corvane.service
grep -qx 'ExecStart=/usr/bin/corvane -mode http -no-browser' "$unit" || fail "the unit runs something else"
if command -v systemd-analyze >/dev/null 2>&1; then
  # A user manager's check needs a runtime folder of its own; no service manager has to run.
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/corvane-runtime-XXXXXX")
  XDG_RUNTIME_DIR=$runtime systemd-analyze verify --user "$unit" || fail "systemd-analyze rejects the unit"
  rm -rf "$runtime"
else
  echo "note: systemd-analyze is missing; the unit was not verified"
fi

status=0
CORVANE_SOURCE_DIR=$root CORVANE_PACKAGE_VERSION=$version \
  "$root/tests/shell/run_under_xvfb.sh" node "$here/installed.mjs" || status=$?
((status != 77)) || skip "no private X server for the installed application (see above)"
((status == 0)) || fail "the installed programs"

remove
installed=0
state=$(dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null || true)
[[ -z "$state" || "$state" == not-installed ]] || fail "the package is still $state"
left=()
for f in "${files[@]}"; do
  [[ -d "$f" && ! -L "$f" ]] && continue
  [[ -e "$f" || -L "$f" ]] && left+=("$f")
done
for d in /usr/lib/tessellon /usr/share/doc/corvane; do
  [[ -e "$d" ]] && left+=("$d")
done
((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
echo "ok: corvane $version built, checked, installed, tried and removed"
