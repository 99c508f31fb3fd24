#!/usr/bin/env bash
# How soon the first data block of a queued message follows the TCP connection between two
# linkSvc processes over loopback: ALPHA holds a 4 KiB message for BETA, BETA starts, then ALPHA,
# which calls; the delay is read from BETA's log (the connection line, then the first block of the
# message's stream), in the paced and in the streaming mode, a few rounds each.
#
#   bench/first_block.sh [--rounds 3] [--build DIR]
#
# Uses the Release programs of ./run.sh (build-release/) unless --build names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "first_block: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
if [ ! -x "$ctl" ] || [ ! -x "$svc" ]; then
  echo "first_block: build linkSvc and siteCtl first (./run.sh --once builds them in build-release/)" >&2
  exit 1
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
site() { SITENET_PROGRAM_DIR="$work/$1/bin" "${@:2}"; }
# Seconds of the day of a log line "dd.mm hh:mm:ss.mmm ...".
seconds_of() { awk '{ split($2, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'; }

one_run() {  # streaming: yes or no
  rm -rf "$work/A" "$work/B"
  mkdir -p "$work/A/bin" "$work/B/bin"
  local pa pb
  pa=$(free_port); pb=$(free_port)
  site A "$ctl" init ALPHA --id 1 --tcp-port "$pa" >/dev/null
  site A "$ctl" object add BETA --ip "127.0.0.1:$pb" >/dev/null
  site B "$ctl" init BETA --id 2 --tcp-port "$pb" >/dev/null
  site B "$ctl" object add ALPHA >/dev/null
  for s in A B; do printf '[common]\ntcpStreaming=%s\ndebug level=16\n' "$1" > "$work/$s/bin/linkSvc.ini"; done
  head -c 4096 /dev/urandom > "$work/m.bin"
  site A "$ctl" send --to BETA --title first "$work/m.bin" >/dev/null
  SITENET_PROGRAM_DIR="$work/B/bin" "$svc" /selfrestart >/dev/null 2>&1 & local b=$!
  sleep 0.5
  SITENET_PROGRAM_DIR="$work/A/bin" "$svc" /selfrestart >/dev/null 2>&1 & local a=$!
  pids=("$a" "$b")
  local n=0
  until [ -n "$(ls -A "$work/A/tsMdm/Ts/Sent" 2>/dev/null)" ] || [ $n -gt 600 ]; do sleep 0.05; n=$((n + 1)); done
  kill -TERM "$a" "$b"; wait "$a" "$b" 2>/dev/null || true
  pids=()
  local log c d
  log=$(ls "$work"/B/servLogs/linkSvc_*.log)
  c=$(grep -m1 "установлено соединение" "$log" | seconds_of)
  d=$(grep -m1 -E "procread: [0-9]+, .* snd_Strm(Next|End) ID=([1-9][0-9])" "$log" | seconds_of)
  awk -v c="$c" -v d="$d" 'BEGIN { if (c == "" || d == "") print "-"; else printf "%.3f\n", d - c }'
}

echo "connection to the first data block of a message, seconds (BETA's log)"
for mode in no yes; do
  line=""
  for r in $(seq 1 "$rounds"); do line+=" $(one_run "$mode")"; done
  [ "$mode" = yes ] && echo "streaming:$line" || echo "paced:    $line"
done
