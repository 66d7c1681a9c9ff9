#!/usr/bin/env bash
# Runs the official MCP conformance referee against the HTTP endpoint of a real corvane (fixed
# token mode, no tunnel), at both protocol generations, and prints every check with its status.
#
#   scripts/conformance.sh
#
# Uses the sanitizer build's corvane (CORVANE_BIN overrides it; scripts/test.sh builds it).
# The referee needs Node 22: it and the npm package node@22 are installed into
# build/conformance (ignored by git) on the first run. The referee sends no credentials, so a
# loopback relay adds the token. Exits non-zero when a check fails that is not listed in
# scripts/conformance-expected.txt (checks that need fixture tools or features corvane does not
# offer).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
corvane="${CORVANE_BIN:-$root/build/asan/src/app/corvane}"
tools="$root/build/conformance"
referee_version=0.2.0-alpha.12
expected="$root/scripts/conformance-expected.txt"

[[ -x "$corvane" ]] || { echo "conformance: $corvane not built" >&2; exit 1; }
mkdir -p "$tools"
if [[ ! -x "$tools/node_modules/.bin/node" ||
      ! -f "$tools/node_modules/@modelcontextprotocol/conformance/package.json" ]] ||
   ! grep -q "\"version\": \"$referee_version\"" \
     "$tools/node_modules/@modelcontextprotocol/conformance/package.json"; then
  (cd "$tools" && echo '{"private":true}' >package.json &&
    npm install --no-audit --no-fund --loglevel=error --save-exact node@22 \
      "@modelcontextprotocol/conformance@$referee_version" >/dev/null)
fi
node22="$tools/node_modules/.bin/node"
referee="$tools/node_modules/@modelcontextprotocol/conformance/dist/index.js"
[[ $("$node22" --version) == v22.* ]] || { echo "conformance: node@22 did not install" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-conformance.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
secret=conformance-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
mcp_port=$(free_port) panel_port=$(free_port) relay_port=$(free_port)
mkdir -p "$scratch/data" "$scratch/work" "$scratch/cache" "$scratch/results"
chmod 700 "$scratch/data"
printf '{"allow_legacy_token":true,"secret_path":"%s","port":%d,"dashboard_port":%d,"workspace_whitelist":["%s"],"workspace_confirmed":true}' \
  "$secret" "$mcp_port" "$panel_port" "$scratch/work" >"$scratch/data/config.json"

HALYARD_DATA_DIR="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  "$corvane" -mode http -no-tunnel -no-browser 2>"$scratch/corvane.log" &
pids+=($!)
node "$root/scripts/conformance_proxy.mjs" "$relay_port" "http://127.0.0.1:$mcp_port" "$secret" \
  >"$scratch/relay.log" &
pids+=($!)
for _ in $(seq 100); do
  if grep -q ready "$scratch/relay.log" && grep -q '控制面板' "$scratch/corvane.log"; then break; fi
  sleep 0.1
done
grep -q '控制面板' "$scratch/corvane.log" || { cat "$scratch/corvane.log" >&2; exit 1; }

url="http://127.0.0.1:$relay_port/$secret"
run() {
  local version=$1 scenario=$2
  (cd "$scratch/results" && "$node22" "$referee" server --url "$url" --scenario "$scenario" \
    --spec-version "$version" -o "$scratch/results/$version/$scenario" >/dev/null 2>&1) || true
}
for scenario in server-stateless tools-list caching http-header-validation server-sse-multiple-streams; do
  run 2026-07-28 "$scenario"
done
for scenario in server-initialize ping tools-list server-sse-multiple-streams server-session-lifecycle; do
  run 2025-11-25 "$scenario"
done

"$node22" - "$scratch/results" "$expected" <<'NODE'
const fs = require('node:fs');
const path = require('node:path');
const [results, expectedFile] = process.argv.slice(2);
const expected = new Set(
  fs.readFileSync(expectedFile, 'utf8').split('\n').map((l) => l.replace(/#.*/, '').trim()).filter(Boolean),
);
let unexpected = 0;
for (const version of fs.readdirSync(results).sort()) {
  for (const scenario of fs.readdirSync(path.join(results, version)).sort()) {
    const files = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name === 'checks.json') files.push(full);
      }
    };
    walk(path.join(results, version, scenario));
    if (files.length === 0) {
      console.log(`${version} ${scenario}: no results`);
      unexpected++;
    }
    for (const file of files) {
      for (const check of JSON.parse(fs.readFileSync(file, 'utf8'))) {
        const key = `${version} ${scenario} ${check.id}`;
        const failed = check.status === 'FAILURE';
        const known = expected.has(key);
        if (failed && !known) unexpected++;
        const note = failed ? (known ? '  (expected: see conformance-expected.txt)' : '  UNEXPECTED') : '';
        console.log(`${check.status.padEnd(8)} ${key}${note}`);
        if (failed && !known && check.errorMessage) console.log(`         ${check.errorMessage}`);
      }
    }
  }
}
process.exit(unexpected === 0 ? 0 : 1);
NODE
