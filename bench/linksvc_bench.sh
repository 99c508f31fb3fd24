#!/usr/bin/env bash
# Two linkSvc processes over loopback TCP: one large attachment from ALPHA to BETA at the default
# and at the fastest pacing, as MB/s and as a fraction of what the pacing allows (tcpblockCount
# blocks of the block size per TCP step of tcpinterval x 12 ms), and in the streaming mode, with
# the CPU seconds of both services; how long after the TCP connection the first data block of a
# queued message arrives, paced and streaming (a few rounds each, from the receiver's log); many
# messages of 4 KiB queued at once, paced and streaming, as messages per second and CPU
# milliseconds per message of both services together, followed on the same connection by the
# time one more message takes from its queueing at the sender to its filing at the receiver (the
# connected latency, from the moment `siteCtl send` returned); a message that needs a call (both
# services idle and unconnected), from its queueing to its filing, paced and streaming; then the
# CPU an idle service uses over a minute with its TCP slots open.
#
#   bench/linksvc_bench.sh [--size MiB] [--first-rounds 3] [--files 200] [--idle SECONDS]
#                          [--only big,first,small,call,idle] [--streaming] [--build DIR]
#                          [--in DIR] [--no-flush]
#
# --streaming: the large attachment in the streaming mode only (not at the two pacings).
# --in DIR:    make the work folder in DIR (default: the system's temporary folder), so that the
#              sites' trees lie on the file system to be measured.
# --no-flush:  the services run with bench/no_flush.cpp preloaded, so that their flushes return
#              at once: what the disk's flushes cost, by difference (such a service keeps no
#              promise about power loss).
#
# Uses the Release programs of ./run.sh (build-release/) unless --build names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=256
idle=60
first_rounds=3
files=200
only=big,first,small,call,idle
build=build-release
streaming_only=no
base=${TMPDIR:-/tmp}
no_flush=no
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --first-rounds) first_rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --streaming) streaming_only=yes; shift ;;
    --in) base=$2; shift 2 ;;
    --no-flush) no_flush=yes; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "linksvc_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
if [ ! -x "$ctl" ] || [ ! -x "$svc" ]; then
  echo "linksvc_bench: build linkSvc and siteCtl first (./run.sh --once builds them in build-release/)" >&2
  exit 1
fi

work=$(mktemp -d -p "$base")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/linksvc_sites.sh

preload=
if [ "$no_flush" = yes ]; then
  c++ -shared -fPIC -O2 -o "$work/no_flush.so" bench/no_flush.cpp
  preload="$work/no_flush.so"
fi

wanted() { [[ ",$only," == *",$1,"* ]]; }

payload="$work/payload.bin"
if wanted big; then head -c "$((size_mib * 1048576))" /dev/urandom > "$payload"; fi

run_pair() {  # interval blockCount [streaming]
  local interval=$1 blocks=$2 streaming=${3:-no}
  make_sites "$interval" "$blocks" "$streaming" 4
  site A "$ctl" send --to BETA --title bench "$payload" >/dev/null
  local t0 t1 ca cb
  start_beta
  t0=$(date +%s.%N)
  start_alpha
  until has_files "$work/A/tsMdm/Ts/Sent"; do nap 0.05; done
  t1=$(date +%s.%N)
  ca=$(cpu_seconds "$pid_a"); cb=$(cpu_seconds "$pid_b")
  stop_pair
  awk -v mib="$size_mib" -v t0="$t0" -v t1="$t1" -v iv="$interval" -v bc="$blocks" -v ca="$ca" -v cb="$cb" -v st="$streaming" 'BEGIN {
    secs = t1 - t0; mb = mib * 1048576 / 1e6; rate = mb / secs
    if (st == "yes") {
      printf "streaming: %d MiB in %.1f s = %.1f MB/s; CPU sender %.2f s, receiver %.2f s\n", mib, secs, rate, ca, cb
      exit
    }
    ceiling = bc * 64512 / (iv * 12 / 1000) / 1e6
    # While data flows in, the tick holds its own block back: the extra passes carry bc - 1.
    flowing = (bc - 1) * 64512 / (iv * 12 / 1000) / 1e6
    printf "interval %d, %d blocks/step: %d MiB in %.1f s = %.1f MB/s, allowed %.1f MB/s (%.2f), %.1f MB/s with the tick held back (%.2f); CPU sender %.2f s, receiver %.2f s\n",
           iv, bc, mib, secs, rate, ceiling, rate / ceiling, flowing, rate / flowing, ca, cb
  }'
}

echo "linkSvc over loopback TCP, $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
if wanted big; then
  if [ "$streaming_only" = no ]; then
    run_pair 2 6   # the default pacing
    run_pair 1 9   # the fastest
  fi
  run_pair 2 6 yes  # streaming
fi

# Seconds of the day of a log line "dd.mm hh:mm:ss.mmm ...".
seconds_of() { awk '{ split($2, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'; }

first_block() {  # streaming: how long after the connection the first data block of a message came
  make_sites 2 6 "$1" 16
  head -c 4096 /dev/urandom > "$work/m.bin"
  site A "$ctl" send --to BETA --title first "$work/m.bin" >/dev/null
  SITENET_PROGRAM_DIR="$work/B/bin" LD_PRELOAD="$preload" "$svc" /selfrestart >/dev/null 2>&1 & local b=$!
  sleep 0.5
  SITENET_PROGRAM_DIR="$work/A/bin" LD_PRELOAD="$preload" "$svc" /selfrestart >/dev/null 2>&1 & local a=$!
  pids=("$a" "$b")
  local n=0
  until has_files "$work/A/tsMdm/Ts/Sent" || [ $n -gt 600 ]; do nap 0.05; n=$((n + 1)); done
  kill -TERM "$a" "$b"; wait "$a" "$b" 2>/dev/null || true
  pids=()
  local log c d
  log=$(ls "$work"/B/servLogs/linkSvc_*.log)
  c=$(grep -m1 "установлено соединение" "$log" | seconds_of)
  d=$(grep -m1 -E "procread: [0-9]+, .* snd_Strm(Next|End) ID=([1-9][0-9])" "$log" | seconds_of)
  awk -v c="$c" -v d="$d" 'BEGIN { if (c == "" || d == "") print "-"; else printf "%.3f\n", d - c }'
}

small_files() {  # streaming: $files messages of 4 KiB from ALPHA to BETA, then five single ones
  local mode=$1 i
  make_sites 2 6 "$mode" 4
  queue_small "$files"
  local t0 secs ca cb
  start_beta
  t0=$(date +%s.%N)
  start_alpha
  # Timed to the last message filed in BETA's own message folder (ALPHA files its sent copy
  # later, when the end is confirmed and the copy written).
  local inbox
  inbox=$(beta_inbox)
  secs=$(wait_files "$inbox" "$files" "$t0")
  ca=$(cpu_seconds "$pid_a"); cb=$(cpu_seconds "$pid_b")
  # The receipts of BETA come back into ALPHA's own message folder; once they are all in, the
  # connection is still up (it ends seconds after the last file): one message at a time, each
  # timed from its queueing at ALPHA to its filing at BETA, the next after its receipt.
  local own="$work/A/tsMdm/Msgs/00000001" lat="" ctl_run="" n=$files t1
  wait_files "$own" "$n" "$t0" >/dev/null
  for i in 1 2 3 4 5; do
    sleep 0.3
    head -c 4096 /dev/urandom > "$work/s.bin"
    n=$((n + 1))
    t0=$(date +%s.%N)
    site A "$ctl" send --to BETA --title "one$i" "$work/s.bin" >/dev/null
    # From the moment siteCtl returns, the message lies in the queue.
    t1=$(date +%s.%N)
    ctl_run+=" $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
    lat+=" $(wait_files "$inbox" "$n" "$t1")"
    wait_files "$own" "$n" "$t0" >/dev/null
  done
  stop_pair
  awk -v n="$files" -v s="$secs" -v ca="$ca" -v cb="$cb" -v m="$([ "$mode" = yes ] && echo streaming || echo paced)" -v lat="$lat" -v ctl="$ctl_run" 'BEGIN {
    printf "%s: %d messages of 4 KiB in %.2f s = %.1f messages/s; CPU %.2f ms per message (sender %.2f s, receiver %.2f s); connected latency from the queue, s:%s (siteCtl send itself, s:%s)\n",
           m, n, s, n / s, (ca + cb) * 1000 / n, ca, cb, lat, ctl
  }'
}

if wanted small; then
  small_files no
  small_files yes
fi

# From the connection to the first data block of a queued 4 KiB message, read from BETA's log.
wanted first && for mode in no yes; do
  line=""
  for r in $(seq 1 "$first_rounds"); do line+=" $(first_block "$mode")"; done
  echo "first data block after connecting, s ($([ "$mode" = yes ] && echo streaming || echo paced)):$line"
done

# A message that needs a call: both services run idle and unconnected; one 4 KiB message is
# queued at ALPHA and timed from the moment `siteCtl send` returned to its filing at BETA (the
# send-scan, the call, the identification both ways and the message).
with_call() {
  make_sites 2 6 "$1" 4
  start_beta
  start_alpha
  sleep 1.5
  head -c 4096 /dev/urandom > "$work/c.bin"
  site A "$ctl" send --to BETA --title call "$work/c.bin" >/dev/null
  wait_files "$(beta_inbox)" 1 "$(date +%s.%N)"
  stop_pair
}
wanted call && for mode in no yes; do
  line=""
  for r in $(seq 1 "$first_rounds"); do line+=" $(with_call "$mode")"; done
  echo "a message that needs a call, from the queue to its filing, s ($([ "$mode" = yes ] && echo streaming || echo paced)):$line"
done

# An idle service with its TCP slots open.
wanted idle || exit 0
rm -rf "$work/I"; mkdir -p "$work/I/bin"
site I "$ctl" init IDLE --tcp-port "$(free_port)" >/dev/null
SITENET_PROGRAM_DIR="$work/I/bin" "$svc" /selfrestart >/dev/null 2>&1 & i=$!
pids=("$i")
sleep 2
c0=$(cpu_seconds "$i")
sleep "$idle"
c1=$(cpu_seconds "$i")
awk -v c0="$c0" -v c1="$c1" -v t="$idle" 'BEGIN { printf "idle service: %.2f CPU s in %d s = %.2f%% of one core\n", c1 - c0, t, 100 * (c1 - c0) / t }'
