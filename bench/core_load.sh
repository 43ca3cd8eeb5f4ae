#!/usr/bin/env bash
# Load figures of the Core server with wrk, each beside nginx doing the same on the same cores:
# GET /v1/health beside a static file of the same size, a no-op channel call beside `return 200`.
# Both servers run the same number of worker threads with keep-alive; the rounds alternate the
# two so that the load of the rest of the machine falls on both alike. 127.0.0.1 only.
# Usage: bench/core_load.sh <build-dir> [seconds] [threads] [rounds]
# QUARN_BENCH_SERVER_CPUS and QUARN_BENCH_CLIENT_CPUS pin the servers and wrk (taskset lists; by
# default 10-14 and 6-9 on a machine with at least 15 cores, nothing pinned on a smaller one).
set -euo pipefail
dir=${1:-build-bench}
seconds=${2:-10}
threads=${3:-4}
rounds=${4:-5}
connections=64
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "core_load: wrk is not installed"; exit 0; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "core_load: nginx is not installed"; exit 0; }

if [ "$(nproc)" -ge 15 ]; then
  server_cpus=${QUARN_BENCH_SERVER_CPUS-10-14}
  client_cpus=${QUARN_BENCH_CLIENT_CPUS-6-9}
else
  server_cpus=${QUARN_BENCH_SERVER_CPUS-}
  client_cpus=${QUARN_BENCH_CLIENT_CPUS-}
fi
pin() { # pin <cpus> <command...>: runs it in place of the calling shell when that is a subshell
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

work=$(mktemp -d)
chmod 755 "$work" # nginx's workers may run as another user
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${SERVER_PID:-}" ]; then exec {SERVER[1]}>&-; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

coproc SERVER { pin "$server_cpus" "$dir/bench/core_load_server" "$threads"; }
read -r port token <&"${SERVER[0]}"

# nginx serves the Core's own health reply as its static file, so both send the same bytes.
mkdir -p "$work/root/v1"
curl -sf "http://127.0.0.1:$port/v1/health" > "$work/root/v1/health"
chmod -R a+rX "$work/root"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location = /v1/health { }
    location = /v1/ipc/bench:noop { return 200; }
  }
}
EOF
(pin "$server_cpus" "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>"$work/nginx.stderr") &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/v1/health" >/dev/null && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$nginx_port/v1/health" >/dev/null || {
  echo "core_load: nginx did not start"; cat "$work/nginx.stderr" "$work/error.log" 2>/dev/null; exit 1; }

# run <url> [script]: prints "<req/s> <p99 ms> <errors>"
run() {
  local url=$1 script=${2:-} out
  out=$(QUARN_TOKEN=$token; export QUARN_TOKEN; pin "$client_cpus" wrk -t4 -c$connections -d"${seconds}s" --latency \
    ${script:+-s "$script"} "$url")
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; ms = v + 0
      if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /s$/) ms *= 1000
      p99 = ms }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%s %.3f %s\n", rps, p99, (err == "" ? "-" : "errors") }' <<<"$out"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (cpus: $(nproc), server threads: $threads, servers on cpus ${server_cpus:-any}, wrk on ${client_cpus:-any}, ${connections} connections, ${seconds}s each)"
declare -A figures
for r in $(seq "$rounds"); do
  # Alternate which server goes first, so neither always follows the other's warm caches.
  if ((r % 2)); then order="quarn nginx"; else order="nginx quarn"; fi
  for who in $order; do
    if [ "$who" = quarn ]; then base="http://127.0.0.1:$port"; else base="http://127.0.0.1:$nginx_port"; fi
    figures[$who.health.$r]=$(run "$base/v1/health")
    figures[$who.noop.$r]=$(run "$base" "$here/wrk_ipc_noop.lua")
  done
done

printf '%-28s %5s %12s %9s %12s %9s %7s %9s\n' endpoint round quarn_req/s p99_ms nginx_req/s p99_ms ratio p99_ratio
for what in health noop; do
  if [ "$what" = health ]; then label="GET /v1/health (static)"; else label="POST no-op (return 200)"; fi
  ratios=()
  for r in $(seq "$rounds"); do
    read -r q_rps q_p99 q_err <<<"${figures[quarn.$what.$r]}"
    read -r n_rps n_p99 n_err <<<"${figures[nginx.$what.$r]}"
    ratio=$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
    p99r=$(awk -v a="$q_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')
    ratios+=("$ratio")
    flag=""
    [ "$q_err" = "-" ] || flag+=" quarn:errors"
    [ "$n_err" = "-" ] || flag+=" nginx:errors"
    printf '%-28s %5s %12.0f %9.3f %12.0f %9.3f %7s %9s%s\n' "$label" "$r" "$q_rps" "$q_p99" "$n_rps" "$n_p99" "$ratio" "$p99r" "$flag"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-28s %5s %12s %9s %12s %9s %7s\n' "$label" median "" "" "" "" "$median"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
