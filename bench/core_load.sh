#!/usr/bin/env bash
# Load figures of the Core server with wrk, each beside nginx doing the same on the same cores:
# GET /v1/health beside a static file of the same size, a no-op channel call beside `return 200`
# with the Core's own reply body.
# Both servers run the same number of worker threads with keep-alive; the rounds alternate the
# two so that the load of the rest of the machine falls on both alike. Each figure: requests per
# second, the 99th percentile latency, the server's CPU time per request and the time its threads
# spent ready to run but waiting for a core, per request; the ratios are Quarn's over nginx's.
# Then the same with the rest of the machine busy. 127.0.0.1 only.
# Usage: bench/core_load.sh <build-dir> [seconds] [threads] [rounds (7)] [rounds with the rest of
# the machine busy (5)]
# QUARN_BENCH_SERVER_CPUS and QUARN_BENCH_CLIENT_CPUS pin the servers and wrk (taskset lists; by
# default the last five and the four before them of the cores the script may run on, when it may
# run on at least 15, nothing pinned on fewer). Everything it starts stays on those cores: under
# `taskset -c 10-12` the busy rounds load cores 10 to 12 and no others.
set -euo pipefail
dir=${1:-build-bench}
seconds=${2:-10}
threads=${3:-4}
rounds=${4:-7}
busy_rounds=${5:-5}
connections=64
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lib/cpus.sh"
read -r -a own_cpus <<<"$(allowed_cpus)"
command -v wrk >/dev/null || { echo "core_load: wrk is not installed"; exit 0; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "core_load: nginx is not installed"; exit 0; }

if [ "${#own_cpus[@]}" -ge 15 ]; then
  server_cpus=${QUARN_BENCH_SERVER_CPUS-$(join_cpus "${own_cpus[@]: -5}")}
  client_cpus=${QUARN_BENCH_CLIENT_CPUS-$(join_cpus "${own_cpus[@]: -9:4}")}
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
# ...and the no-op call's reply body as its `return 200`, so that neither sends less.
noop_body=$(curl -sf -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
  --data '[]' "http://127.0.0.1:$port/v1/ipc/bench:noop")
[[ -n "$noop_body" && "$noop_body" != *[\'\\\$]* ]] || { echo "core_load: unexpected no-op reply"; exit 1; }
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
    location = /v1/ipc/bench:noop { return 200 '$noop_body'; }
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

# CPU time (clock ticks) the processes and their children-by-pid have used so far; load on the
# rest of the machine stretches wall time but hardly this, so it backs the ratios up.
cpu_ticks() { # cpu_ticks <pid>: the process and its direct children (nginx's workers)
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# Nanoseconds the threads of the process and of its direct children have spent ready to run but
# waiting for a core (the scheduler's run-queue delay): with the rest of the machine busy, the
# part of a server's latency that is the scheduler's rather than its own.
queue_ns() { # queue_ns <pid>
  local total=0 p t delay
  for p in "$1" $(pgrep -P "$1" || true); do
    for t in /proc/"$p"/task/*/schedstat; do
      [ -r "$t" ] || continue
      read -r _ delay _ 2>/dev/null <"$t" || continue
      total=$((total + delay))
    done
  done
  echo "$total"
}

# run <server pid> <url> [script]: prints "<req/s> <p99 ms> <CPU µs per request> <errors> <wrk's
# cores> <µs waited for a core per request>". wrk's cores are its CPU time over its wall time:
# near its four, the rate shows what wrk can send rather than what the server can answer.
run() {
  local pid=$1 url=$2 script=${3:-} out before after queued
  before=$(cpu_ticks "$pid")
  queued=$(queue_ns "$pid")
  out=$( {
    TIMEFORMAT='wrk cpu %R %U %S'
    time { (QUARN_TOKEN=$token; export QUARN_TOKEN; pin "$client_cpus" wrk -t4 -c$connections \
      -d"${seconds}s" --latency ${script:+-s "$script"} "$url"); }
  } 2>&1)
  after=$(cpu_ticks "$pid")
  queued=$(($(queue_ns "$pid") - queued))
  awk -v cpu=$(((after - before) * tick_us)) -v queued="$queued" '
    /^wrk cpu / { cores = ($3 > 0 ? ($4 + $5) / $3 : 0) }
    /requests in/ { n = $1 }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; ms = v + 0
      if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /s$/) ms *= 1000
      p99 = ms }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%s %.3f %.1f %s %.2f %.1f\n", rps, p99, (n > 0 ? cpu / n : 0), (err == "" ? "-" : "errors"), cores,
      (n > 0 ? queued / 1000 / n : 0) }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# rounds_and_goals <rounds> <label suffix>: the paired rounds, their table and the goal lines.
rounds_and_goals() {
  local n=$1 suffix=$2 r what who base pid label least ratio p99r cpur flag
  local -A figures
  for r in $(seq "$n"); do
    # Alternate which server goes first, so neither always follows the other's warm caches. The
    # two runs of one endpoint follow each other, so the load of the rest of the machine changes
    # as little as it can between the two figures of a pair.
    if ((r % 2)); then order="quarn nginx"; else order="nginx quarn"; fi
    for what in health noop; do
      for who in $order; do
        if [ "$who" = quarn ]; then
          base="http://127.0.0.1:$port" pid=$SERVER_PID
        else
          base="http://127.0.0.1:$nginx_port" pid=$nginx_pid
        fi
        if [ "$what" = health ]; then
          figures[$who.health.$r]=$(run "$pid" "$base/v1/health")
        else
          figures[$who.noop.$r]=$(run "$pid" "$base" "$here/wrk_ipc_noop.lua")
        fi
      done
    done
  done

  printf '%-26s %6s %11s %8s %7s %5s %7s %11s %8s %7s %5s %7s %6s %6s %6s\n' endpoint round quarn_req/s p99_ms cpu_us wrk wait_us nginx_req/s p99_ms cpu_us wrk wait_us ratio p99_r cpu_r
  for what in health noop; do
    if [ "$what" = health ]; then label="GET /v1/health (static)"; else label="POST no-op (return 200)"; fi
    local ratios=() p99s=() cpus=()
    for r in $(seq "$n"); do
      read -r q_rps q_p99 q_cpu q_err q_wrk q_wait <<<"${figures[quarn.$what.$r]}"
      read -r n_rps n_p99 n_cpu n_err n_wrk n_wait <<<"${figures[nginx.$what.$r]}"
      ratio=$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
      p99r=$(awk -v a="$q_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')
      cpur=$(awk -v a="$q_cpu" -v b="$n_cpu" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
      ratios+=("$ratio")
      flag=""
      [ "$q_err" = "-" ] || flag+=" quarn:errors"
      [ "$n_err" = "-" ] || flag+=" nginx:errors"
      p99s+=("$p99r")
      cpus+=("$cpur")
      printf '%-26s %6s %11.0f %8.3f %7.1f %5.2f %7.1f %11.0f %8.3f %7.1f %5.2f %7.1f %6s %6s %6s%s\n' \
        "$label" "$r" "$q_rps" "$q_p99" "$q_cpu" "$q_wrk" "$q_wait" "$n_rps" "$n_p99" "$n_cpu" "$n_wrk" \
        "$n_wait" "$ratio" "$p99r" "$cpur" "$flag"
    done
    printf '%-26s %6s %11s %8s %7s %5s %7s %11s %8s %7s %5s %7s %6s %6s %6s\n' "$label" median "" "" "" "" "" \
      "" "" "" "" "" \
      "$(median "${ratios[@]}")" "$(median "${p99s[@]}")" "$(median "${cpus[@]}")"
    # The goals: the static file's rate half again, the no-op call's matched, at nginx's p99 or below.
    if [ "$what" = health ]; then least=1.5; else least=1.0; fi
    "$dir/bench/goal_line" "$label$suffix rate / nginx's" "$(median "${ratios[@]}")" at-least "$least" \
      "median of $n rounds' ratios"
    "$dir/bench/goal_line" "$label$suffix p99 / nginx's" "$(median "${p99s[@]}")" at-most 1.0 \
      "median of $n rounds' ratios"
  done
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (cpus: $(join_cpus "${own_cpus[@]}"), server threads: $threads, servers on cpus ${server_cpus:-any}, wrk on ${client_cpus:-any}, ${connections} connections, ${seconds}s each)"
rounds_and_goals "$rounds" ""

# The same with the rest of the machine busy: a worker on every core of the script's own that
# neither the servers nor wrk are pinned to (on every one when nothing is pinned), each hashing
# what it reads from /dev/zero, which keeps its core, the kernel's copies and the memory system
# busy.
taken=" $(expand_cpus "$server_cpus") $(expand_cpus "$client_cpus") "
busy_cpus=()
for c in "${own_cpus[@]}"; do
  [[ " $taken " == *" $c "* ]] || busy_cpus+=("$c")
done
busy_pids=()
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; cleanup' EXIT
for c in "${busy_cpus[@]}"; do
  taskset -c "$c" sha256sum /dev/zero >/dev/null 2>&1 &
  busy_pids+=("$!")
done
echo "rest of the machine busy: ${#busy_cpus[@]} workers on cpus ${busy_cpus[*]:-none} (load average $(cut -d' ' -f1-3 /proc/loadavg))"
rounds_and_goals "$busy_rounds" " [rest busy]"
stop_busy
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
