#!/usr/bin/env bash
# Side-by-side benchmarks: corvane against floors and reference programs, measured in one run on
# one machine, in alternation over several rounds. Prints one table of medians over the rounds.
#
#   bench/compare.sh [ROUNDS]        (default 3; about three minutes on two cores)
#
# Builds a Release tree in build/bench (CORVANE_BENCH_BUILD_DIR overrides it), prepares fixtures
# and a data directory that confirms them as the workspace in a scratch folder, installs the
# protocol demo server from npm there, and removes the folder at the end. Only loopback is used.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_BENCH_BUILD_DIR:-$root/build/bench}"
rounds="${1:-3}"
everything_version=2026.8.31

"$root/scripts/deps.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# -g changes no code; it lets perf and friends name what they find in the same binaries. Run
# every time, so that an older tree is measured with the same settings.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF -DCORVANE_STATIC_DEPS=ON >/dev/null
cmake --build "$build" --target corvane corvane-mcp-testserver corvane-bench-stdio \
  corvane-bench-http corvane-bench-echo >/dev/null

corvane="$build/src/app/corvane"
testserver=$(find "$build" -name corvane-mcp-testserver -type f -perm -u+x | head -n1)
stdio_driver="$build/bench/corvane-bench-stdio"
http_driver="$build/bench/corvane-bench-http"
echo_server="$build/bench/corvane-bench-echo"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
scratch=$(cd "$scratch" && pwd -P)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
work="$scratch/work" data="$scratch/data" results="$scratch/results" peer="$scratch/peer"
mkdir -p "$work/dir1000" "$data" "$results" "$peer"
chmod 700 "$data"

echo "bench: preparing fixtures in $scratch" >&2
# Text without characters that JSON escapes except the line feed, as source files mostly are.
awk -v bytes=4096 -v out="$work/small.txt" -v seed=1 -f /dev/stdin <<'AWK'
BEGIN { srand(seed); line = ""; n = 0
  while (n < bytes) {
    c = (n % 64 == 63) ? "\n" : substr("abcdefghijklmnopqrstuvwxyz      0123456789", int(rand() * 42) + 1, 1)
    printf "%s", c > out; n++ } }
AWK
awk -v bytes=1048576 -v out="$work/large.txt" -v seed=2 -f /dev/stdin <<'AWK'
BEGIN { srand(seed); n = 0
  while (n < bytes) {
    c = (n % 64 == 63) ? "\n" : substr("abcdefghijklmnopqrstuvwxyz      0123456789", int(rand() * 42) + 1, 1)
    printf "%s", c > out; n++ } }
AWK
(cd "$work/dir1000" && for i in $(seq -w 0 999); do : >"entry-$i.txt"; done)
# 20,000 files of ten lines each in 100 folders; one file in 1,000 holds the word "needle".
mkdir -p "$work"/tree/d{000..099}
awk -v tree="$work/tree" 'BEGIN {
  for (d = 0; d < 100; d++) for (f = 0; f < 200; f++) {
    name = sprintf("%s/d%03d/file-%03d-%03d.txt", tree, d, d, f)
    for (l = 1; l <= 10; l++) printf "line %d of file %d/%d: lorem ipsum dolor sit amet\n", l, d, f > name
    if ((d * 200 + f) % 1000 == 7) printf "here is the NEEDLE we look for\n" > name
    close(name) } }'
[[ $(find "$work/tree" -type f | wc -l) -eq 20000 ]]

printf '{"workspace_whitelist":["%s"],"workspace_confirmed":true,"strict_whitelist_mode":true}' \
  "$work" >"$data/config.json"
chmod 600 "$data/config.json"
export HALYARD_DATA_DIR="$data"
# The same settings with shell commands allowed, for the server that runs a long command beside
# the load; it is up only while those rows run.
commands_data="$scratch/data-commands"
mkdir -p "$commands_data"
chmod 700 "$commands_data"
printf '{"workspace_whitelist":["%s"],"workspace_confirmed":true,"strict_whitelist_mode":true,%s}' \
  "$work" '"terminal_tools_enabled":true,"high_risk_tools_enabled":true' >"$commands_data/config.json"
chmod 600 "$commands_data/config.json"

echo "bench: installing @modelcontextprotocol/server-everything@$everything_version" >&2
(cd "$peer" && echo '{"private":true}' >package.json &&
  npm install --no-audit --no-fund --loglevel=error \
    "@modelcontextprotocol/server-everything@$everything_version" >/dev/null)
everything=("node" "$peer/node_modules/@modelcontextprotocol/server-everything/dist/index.js")

# record NAME DRIVER-ARGS...: runs a driver and appends its key=value line to results/NAME.
record() {
  local name=$1
  shift
  "$@" >>"$results/$name"
}
# value NAME KEY: the median of KEY over the recorded rounds of NAME.
value() {
  sed -n "s/.*\(^\| \)$2=\([^ ]*\).*/\2/p" "$results/$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

read_small=$(printf '{"path":"%s/small.txt"}' "$work")
read_large=$(printf '{"path":"%s/large.txt"}' "$work")
list_dir=$(printf '{"path":"%s/dir1000"}' "$work")
search_content=$(printf '{"path":"%s/tree","pattern":"needle"}' "$work")
search_names=$(printf '{"path":"%s/tree","pattern":"042-19","searchType":"files"}' "$work")

# The echo floor answers with as many bytes as corvane does for the same request.
reply_bytes() {
  "$stdio_driver" calls --tool "$1" --args "$2" --calls 1 --warmup 0 -- "$corvane" -mode stdio |
    sed -n 's/.*reply_bytes=\([0-9]*\).*/\1/p'
}
small_bytes=$(reply_bytes read_file "$read_small")
large_bytes=$(reply_bytes read_file "$read_large")
list_bytes=$(reply_bytes list_directory "$list_dir")
info_bytes=$(reply_bytes get_file_info "$read_small")

# Servers for the HTTP rows, up for the whole run.
"$testserver" --listen 127.0.0.1:0 --path /mcp >"$scratch/testserver.out" 2>/dev/null &
server_pids+=($!)
everything_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
PORT=$everything_port "${everything[@]}" streamableHttp >/dev/null 2>&1 &
server_pids+=($!)
for _ in $(seq 200); do
  [[ -s "$scratch/testserver.out" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$everything_port") 2>/dev/null && break
  sleep 0.05
done
corvane_url="http://$(head -n1 "$scratch/testserver.out")/mcp"
everything_url="http://127.0.0.1:$everything_port/mcp"

for round in $(seq "$rounds"); do
  echo "bench: round $round of $rounds" >&2
  record read4k_corvane "$stdio_driver" calls --tool read_file --args "$read_small" \
    --calls 10000 --warmup 200 -- "$corvane" -mode stdio
  record read4k_modern "$stdio_driver" calls --tool read_file --args "$read_small" \
    --calls 10000 --warmup 200 --protocol modern -- "$corvane" -mode stdio
  record read4k_echo "$stdio_driver" calls --tool read_file --args "$read_small" \
    --calls 10000 --warmup 200 -- "$echo_server" --reply-bytes "$small_bytes"
  record info_corvane "$stdio_driver" calls --tool get_file_info --args "$read_small" \
    --calls 10000 --warmup 200 -- "$corvane" -mode stdio
  record info_echo "$stdio_driver" calls --tool get_file_info --args "$read_small" \
    --calls 10000 --warmup 200 -- "$echo_server" --reply-bytes "$info_bytes"
  record everything_stdio "$stdio_driver" calls --tool echo --args '{"message":"hello"}' \
    --calls 10000 --warmup 200 -- "${everything[@]}" stdio

  record read1m_corvane "$stdio_driver" calls --tool read_file --args "$read_large" \
    --calls 200 --warmup 10 -- "$corvane" -mode stdio
  record read1m_echo "$stdio_driver" calls --tool read_file --args "$read_large" \
    --calls 200 --warmup 10 -- "$echo_server" --reply-bytes "$large_bytes"
  record read1m_cat "$stdio_driver" exec --runs 200 -- cat "$work/large.txt"

  record list_corvane "$stdio_driver" calls --tool list_directory --args "$list_dir" \
    --calls 1000 --warmup 50 -- "$corvane" -mode stdio
  record list_echo "$stdio_driver" calls --tool list_directory --args "$list_dir" \
    --calls 1000 --warmup 50 -- "$echo_server" --reply-bytes "$list_bytes"
  record list_ls "$stdio_driver" exec --runs 200 -- ls -l "$work/dir1000"

  record content_corvane "$stdio_driver" calls --tool start_search --args "$search_content" \
    --calls 5 --warmup 1 -- "$corvane" -mode stdio
  record content_rg "$stdio_driver" exec --runs 5 -- rg -j1 -i needle "$work/tree"
  record names_corvane "$stdio_driver" calls --tool start_search --args "$search_names" \
    --calls 5 --warmup 1 -- "$corvane" -mode stdio
  record names_find "$stdio_driver" exec --runs 5 -- find "$work/tree" -iname '*042-19*'

  for c in 1 16 64; do
    record "http${c}_corvane" "$http_driver" --url "$corvane_url" --tool get_config \
      --connections "$c" --seconds 2 --warmup 0.3
    record "http${c}_modern" "$http_driver" --url "$corvane_url" --tool get_config \
      --connections "$c" --seconds 2 --warmup 0.3 --protocol modern
    record "http${c}_everything" "$http_driver" --url "$everything_url" --tool echo \
      --args '{"message":"hello"}' --connections "$c" --seconds 2 --warmup 0.3
  done

  record getconfig_stdio "$stdio_driver" calls --tool get_config --args '{}' \
    --calls 10000 --warmup 200 -- "$corvane" -mode stdio

  # Quick calls at 16 connections alone and beside a blocking execute_command of their session.
  : >"$scratch/commands.out"
  HALYARD_DATA_DIR="$commands_data" "$testserver" --listen 127.0.0.1:0 --path /mcp \
    >"$scratch/commands.out" 2>/dev/null &
  commands_pid=$!
  server_pids+=("$commands_pid")
  for _ in $(seq 200); do [[ -s "$scratch/commands.out" ]] && break; sleep 0.05; done
  commands_url="http://$(head -n1 "$scratch/commands.out")/mcp"
  record http16_alone "$http_driver" --url "$commands_url" --tool get_config \
    --connections 16 --seconds 2 --warmup 0.3
  record http16_beside "$http_driver" --url "$commands_url" --tool get_config \
    --connections 16 --seconds 2 --warmup 0.3 --beside-command "sleep 30"
  kill "$commands_pid" && wait "$commands_pid" 2>/dev/null || true

  record start_corvane "$stdio_driver" startup --runs 20 -- "$corvane" -mode stdio
  record start_echo "$stdio_driver" startup --runs 20 -- "$echo_server"
  record start_everything "$stdio_driver" startup --runs 5 -- "${everything[@]}" stdio
done

# row SCENARIO CORVANE-RESULT REFERENCE-NAME REFERENCE-RESULT: latencies, ratio of the p50s.
row() {
  local a50 a99 b50 b99
  a50=$(value "$2" p50_ms) a99=$(value "$2" p99_ms) b50=$(value "$4" p50_ms) b99=$(value "$4" p99_ms)
  printf '%-30s %10.3f %10.3f  %-22s %10.3f %10.3f %8.2f\n' "$1" "$a50" "$a99" "$3" "$b50" "$b99" \
    "$(awk -v a="$a50" -v b="$b50" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}
# http_row CONCURRENCY: calls/s and latencies, ratio of the throughputs.
http_row() {
  local a b
  a=$(value "http$1_corvane" calls_per_s) b=$(value "http$1_everything" calls_per_s)
  printf '%-30s %10.0f %10.3f  %-22s %10.0f %10.3f %8.2f\n' "HTTP get_config, $1 conn (c/s)" \
    "$a" "$(value "http$1_corvane" p99_ms)" "server-everything echo" "$b" \
    "$(value "http$1_everything" p99_ms)" "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}
# modern_row SCENARIO MODERN-RESULT LEGACY-RESULT KEY: the same calls in the per-request
# protocol generation (2026-07-28) against the initialize one; ratio modern/legacy of KEY.
modern_row() {
  local a b
  a=$(value "$2" "$4") b=$(value "$3" "$4")
  printf '%-30s %10.3f %10.3f  %-22s %10.3f %10.3f %8.2f\n' "$1" "$a" "$(value "$2" p99_ms)" \
    "initialize generation" "$b" "$(value "$3" p99_ms)" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}
mib() { awk -v k="$(value "$1" hwm_kib)" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "$("$corvane" -version 2>/dev/null || true), $rounds rounds, medians over rounds; times in ms"
printf '%-30s %10s %10s  %-22s %10s %10s %8s\n' scenario "corvane" "p99" reference "ref" "p99" ratio
row "stdio read_file 4 KiB" read4k_corvane "echo floor" read4k_echo
row "stdio get_file_info" info_corvane "echo floor" info_echo
row "stdio read_file 1 MiB" read1m_corvane "echo floor" read1m_echo
row "stdio read_file 1 MiB" read1m_corvane "cat (spawned)" read1m_cat
row "stdio list_directory 1,000" list_corvane "echo floor" list_echo
row "stdio list_directory 1,000" list_corvane "ls -l (spawned)" list_ls
row "content search 20,000 files" content_corvane "rg -j1 -i" content_rg
row "name search 20,000 files" names_corvane "find -iname" names_find
http_row 1
http_row 16
http_row 64
row "HTTP get_config, 1 conn (p50)" http1_corvane "stdio get_config" getconfig_stdio
printf '%-30s %10.0f %10.3f  %-22s %10.0f %10.3f %8.2f\n' "HTTP 16 conn beside a command" \
  "$(value http16_beside calls_per_s)" "$(value http16_beside p99_ms)" "without the command" \
  "$(value http16_alone calls_per_s)" "$(value http16_alone p99_ms)" \
  "$(awk -v a="$(value http16_beside calls_per_s)" -v b="$(value http16_alone calls_per_s)" \
    'BEGIN { print (b > 0 ? a / b : 0) }')"
row "startup to initialize" start_corvane "echo floor" start_echo
row "startup to initialize" start_corvane "server-everything" start_everything
printf '%-30s %10.4f %10s  %-22s\n' "server CPU/call read 4 KiB" \
  "$(value read4k_corvane cpu_ms_per_call)" "" "(ms of user+system time)"
printf '%-30s %10.4f %10s  %-22s\n' "server CPU/call get_file_info" \
  "$(value info_corvane cpu_ms_per_call)" "" "(ms of user+system time)"
printf '%-30s %10s %10s  %-22s %10s\n' "peak RSS after 10,000 calls" "$(mib read4k_corvane) MiB" "" \
  "echo floor" "$(mib read4k_echo) MiB"
printf '%-30s %10s %10s  %-22s %10s\n' "" "" "" "server-everything" "$(mib everything_stdio) MiB"
printf '%-30s %10.3f %10.3f  %-22s\n' "stdio echo (server-everything)" \
  "$(value everything_stdio p50_ms)" "$(value everything_stdio p99_ms)" "(its own latency)"
modern_row "stdio read_file 4 KiB, modern" read4k_modern read4k_corvane p50_ms
for c in 1 16 64; do
  modern_row "HTTP get_config $c conn, modern" "http${c}_modern" "http${c}_corvane" calls_per_s
done
echo "ratio: corvane/reference of the p50s; for HTTP rows, of the calls per second; for the"
echo "modern rows, per-request generation (2026-07-28) against the initialize one."
echo "beside a command: a 30 s execute_command of the same session ran on its own connection"
echo "throughout the measurement in $(grep -c 'beside_running=1' "$results/http16_beside" || true)" \
  "of $(wc -l <"$results/http16_beside") rounds; both rows on one server that allows commands."
