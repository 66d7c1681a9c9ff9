#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the application folder, then opens the
# installed shell through its link in bin/ (on a private X server) and waits for the panel of its
# own backend. Arguments: the build directory, the test helper corvane-fake-backend.
set -euo pipefail
build=$1
helper=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/corvane-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
for f in lib/tessellon/tessellon-shell lib/tessellon/backend/corvane; do
  [[ -f "$prefix/$f" && -x "$prefix/$f" ]] || fail "$f is not an installed program"
done
[[ -L "$prefix/bin/tessellon-shell" ]] || fail "bin/tessellon-shell is not a link"
[[ "$(readlink -f "$prefix/bin/tessellon-shell")" == "$(readlink -f "$prefix/lib/tessellon/tessellon-shell")" ]] ||
  fail "bin/tessellon-shell does not lead to the application"
grep -qx 'Exec=tessellon-shell' "$prefix/share/applications/app.tessellon.Shell.desktop" ||
  fail "desktop entry missing"
for f in lib/tessellon/icons/tessellon.png share/icons/hicolor/192x192/apps/tessellon.png \
         share/icons/hicolor/512x512/apps/tessellon.png share/icons/hicolor/scalable/apps/tessellon.svg; do
  [[ -f "$prefix/$f" ]] || fail "$f missing"
done

# Opened through the link, the shell must find backend/corvane beside its real location.
data=$(mktemp -d "$prefix/data-XXXXXX")
port=$("$helper" --free-port)
mcp=$("$helper" --free-port)
printf '{"port": %d, "dashboard_port": %d, "tunnel_mode": "none"}' "$mcp" "$port" > "$data/config.json"
cat > "$prefix/open.sh" <<SCRIPT
#!/usr/bin/env bash
set -u
HALYARD_DATA_DIR="$data" "$prefix/bin/tessellon-shell" > "$prefix/shell.log" 2>&1 &
shell=\$!
for _ in \$(seq 1 300); do
  pid=\$("$helper" --panel-pid $port)
  [[ -n "\$pid" ]] && break
  sleep 0.1
done
[[ -n "\$pid" ]] || { echo "FAIL: no panel" >&2; kill -KILL \$shell; cat "$prefix/shell.log" >&2; exit 1; }
[[ "\$(readlink -f /proc/\$pid/exe)" == "\$(readlink -f "$prefix/lib/tessellon/backend/corvane")" ]] ||
  { echo "FAIL: the panel is not served by the installed backend" >&2; exit 1; }
kill -TERM \$shell
wait \$shell
kill -0 "\$pid" 2>/dev/null && { echo "FAIL: backend \$pid survived" >&2; exit 1; }
echo ok
SCRIPT
chmod +x "$prefix/open.sh"
"$here/run_under_xvfb.sh" "$prefix/open.sh"
