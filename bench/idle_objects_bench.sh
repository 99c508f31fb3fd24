#!/usr/bin/env bash
# The CPU an idle linkSvc uses when its site knows many objects: a site with --objects objects
# (each with a TCP address, nothing queued, so every object may be called and its queue is
# looked at), the service started afresh each round, left to settle after its start, then its
# CPU over --seconds as a share of one core; the median and range of the rounds and the load
# average at the start of each round.
#
#   bench/idle_objects_bench.sh [--objects 10000] [--seconds 30] [--rounds 5] [--build DIR]
#                               [--site DIR]
#
# Uses the Release programs (linkSvc, siteCtl, bench/many_objects) of build-release/ unless
# --build names another folder. Writing 10,000 objects takes minutes: --site keeps the site in DIR
# and uses it again when it is there (delete DIR for another --objects).
set -euo pipefail
cd "$(dirname "$0")/.."

objects=10000
seconds=30
rounds=5
build=build-release
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --objects) objects=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --site) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "idle_objects_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
many="$build/bench/many_objects"
for p in "$ctl" "$svc" "$many"; do
  if [ ! -x "$p" ]; then
    echo "idle_objects_bench: build linkSvc, siteCtl and many_objects first ($p is missing)" >&2
    exit 1
  fi
done

work=${keep:-$(mktemp -d)}
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT

cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export SITENET_PROGRAM_DIR="$work/S/bin"
if [ ! -d "$work/S/bin" ]; then
  mkdir -p "$work/S/bin"
  "$ctl" init IDLE --id 1 --tcp-port "$(free_port)" >/dev/null
  "$many" --count "$objects" >/dev/null
fi

echo "idle linkSvc with $objects objects, $seconds s per round, $(nproc) cores, $(uname -r)"
shares=()
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/S/servLogs"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  "$svc" /selfrestart >/dev/null 2>&1 & pid=$!
  # Settled: the worker loop has begun, and a few full steps have passed.
  n=0
  until grep -qs "Начало работы" "$work"/S/servLogs/*.log || [ $n -gt 1200 ]; do sleep 0.1; n=$((n + 1)); done
  sleep 3
  c0=$(cpu_seconds "$pid")
  sleep "$seconds"
  c1=$(cpu_seconds "$pid")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
  share=$(awk -v a="$c0" -v b="$c1" -v t="$seconds" 'BEGIN { printf "%.3f", 100 * (b - a) / t }')
  shares+=("$share")
  awk -v a="$c0" -v b="$c1" -v s="$share" -v r="$r" -v l="$load" \
    'BEGIN { printf "round %d: %.2f CPU s = %s%% of one core (load average %s)\n", r, b - a, s, l }'
done
printf '%s\n' "${shares[@]}" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.3f%% of one core, range %.3f-%.3f%%\n", m, v[1], v[NR] }'
