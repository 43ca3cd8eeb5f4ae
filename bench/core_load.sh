#!/usr/bin/env bash
# Load figures of the Core server with wrk: GET /v1/health and a no-op channel call, 64
# connections each, against 127.0.0.1 only. Usage: bench/core_load.sh <build-dir> [seconds] [threads]
set -euo pipefail
dir=${1:-build-bench}
seconds=${2:-10}
server_threads=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "core_load: wrk is not installed"; exit 0; }

coproc SERVER { "$dir/bench/core_load_server" "$server_threads"; }
read -r port token <&"${SERVER[0]}"
trap 'exec {SERVER[1]}>&-; wait "$SERVER_PID" 2>/dev/null || true' EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (cpus: $(nproc), server threads: $server_threads)"
echo "== GET /v1/health, 64 connections, ${seconds}s"
wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/v1/health" \
  | grep -E 'Requests/sec|Latency|99%|Non-2xx|errors'
echo "== POST /v1/ipc/bench:noop, 64 connections, ${seconds}s"
QUARN_TOKEN=$token wrk -t4 -c64 -d"${seconds}s" -s "$here/wrk_ipc_noop.lua" \
  "http://127.0.0.1:$port" | grep -E 'Requests/sec|p50|Non-2xx|errors'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
