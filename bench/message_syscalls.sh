#!/usr/bin/env bash
# The system calls two linkSvc make per message: --messages messages of 4 KiB queued at ALPHA for
# BETA, both services started under `strace -c -f`, stopped once ALPHA's sent folder holds every
# message; the calls of both services together, divided by the messages (the start, the idle
# steps while the link is up and the stop are included), the most frequent first, with the
# share of each service.
#
#   bench/message_syscalls.sh [--messages 100] [--streaming yes|no] [--build DIR]
#
# Uses the Release programs of build-release/ unless --build names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."

messages=100
streaming=yes
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
    --messages) messages=$2; shift 2 ;;
    --streaming) streaming=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "message_syscalls: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
command -v strace >/dev/null || { echo "message_syscalls: strace is missing (apt-get install strace)" >&2; exit 1; }
[ -x "$ctl" ] && [ -x "$svc" ] || { echo "message_syscalls: build linkSvc and siteCtl first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  stop_traced
  rm -rf "$work"
}
trap cleanup EXIT
# strace holds fatal signals back while it runs a program: the service under it is stopped.
stop_traced() {
  local p c
  for p in "${pids[@]}"; do
    for c in $(pgrep -P "$p"); do kill -TERM "$c" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
}
site() { SITENET_PROGRAM_DIR="$work/$1/bin" "${@:2}"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/A/bin" "$work/B/bin"
pa=$(free_port); pb=$(free_port)
site A "$ctl" init ALPHA --id 1 --tcp-port "$pa" >/dev/null
site A "$ctl" object add BETA --ip "127.0.0.1:$pb" >/dev/null
site B "$ctl" init BETA --id 2 --tcp-port "$pb" >/dev/null
site B "$ctl" object add ALPHA >/dev/null
for s in A B; do printf '[common]\ntcpStreaming=%s\n' "$streaming" > "$work/$s/bin/linkSvc.ini"; done
for i in $(seq 1 "$messages"); do
  head -c 4096 /dev/urandom > "$work/m.bin"
  site A "$ctl" send --to BETA --title "m$i" "$work/m.bin" >/dev/null
done

SITENET_PROGRAM_DIR="$work/B/bin" strace -c -f -o "$work/b.txt" "$svc" /selfrestart >/dev/null 2>&1 & pids+=($!)
SITENET_PROGRAM_DIR="$work/A/bin" strace -c -f -o "$work/a.txt" "$svc" /selfrestart >/dev/null 2>&1 & pids+=($!)
n=0
until [ "$(ls "$work/A/tsMdm/Ts/Sent" 2>/dev/null | wc -l)" -ge "$messages" ] || [ $n -gt 3000 ]; do
  sleep 0.1; n=$((n + 1))
done
sent=$(ls "$work/A/tsMdm/Ts/Sent" 2>/dev/null | wc -l)
stop_traced
pids=()
echo "system calls per message, $messages messages of 4 KiB (sent: $sent), streaming $streaming"
echo "      both   ALPHA    BETA  call (ALPHA sends, BETA receives)"
# strace -c: "% time seconds usecs/call calls errors syscall", then a dashed line and "total".
awk -v m="$sent" '
  $NF == "total" || $1 ~ /^-/ || $1 == "%" || NF < 5 { next }
  { calls[$NF] += $4; side[FILENAME == ARGV[1] ? "a" : "b", $NF] += $4 }
  END {
    out = "sort -rn | head -15"
    for (c in calls) {
      total += calls[c]; ta += side["a", c]; tb += side["b", c]
      printf "%10.1f %7.1f %7.1f  %s\n", calls[c] / m, side["a", c] / m, side["b", c] / m, c | out
    }
    close(out)
    printf "%10.1f %7.1f %7.1f  all\n", total / m, ta / m, tb / m
  }' "$work/a.txt" "$work/b.txt"
