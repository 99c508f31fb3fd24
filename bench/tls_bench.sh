#!/usr/bin/env bash
# Streaming over TLS against streaming in clear, two linkSvc processes over loopback TCP, and a
# plain socket copy of the same file as the ceiling: one large attachment (MB/s, CPU seconds of
# both services) and many small messages queued at once (messages per second). Every figure is
# taken over several rounds and shown as the median with the range; the load average is printed
# before and after, since the machine may be shared.
#
#   bench/tls_bench.sh [--rounds 5] [--size MiB] [--files 1000] [--only big,small] [--build DIR]
#
# A round of the large file counts from the start of the calling service (the answering one
# already listens) to its sent copy: the start, the connection and, over TLS, the handshake are
# included. Uses the Release programs of ./run.sh
# (build-release/) unless --build names another folder; the work folder is made by mktemp (set
# TMPDIR=/dev/shm to keep the disk's flushes out of the figures).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
size_mib=256
files=1000
only=big,small
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tls_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
if [ ! -x "$ctl" ] || [ ! -x "$svc" ]; then
  echo "tls_bench: build linkSvc and siteCtl first (./run.sh --once builds them in build-release/)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${TLS_BENCH_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# site, cpu_seconds, free_port and wait_files
. bench/linksvc_sites.sh
wanted() { [[ ",$only," == *",$1,"* ]]; }
# "median (min..max)" of the numbers given.
summary() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.2f (%.2f..%.2f)", m, v[1], v[NR] }'; }

# Two streaming sites with keys pinned both ways, set up once per kind; every round runs on a
# fresh copy. In clear, the copy forgets the pins, so the same sites call the plain port.
make_base() {  # dir
  local base=$1 pa pb ta tb s
  mkdir -p "$base/A/bin" "$base/B/bin"
  pa=$(free_port); pb=$(free_port); ta=$(free_port); tb=$(free_port)
  echo "$pb $tb" > "$base/ports"
  printf '[common]\ntcpStreaming=yes\n[tls]\nport=%s\n' "$ta" > "$base/A/bin/linkSvc.ini"
  printf '[common]\ntcpStreaming=yes\n[tls]\nport=%s\n' "$tb" > "$base/B/bin/linkSvc.ini"
  SITENET_PROGRAM_DIR="$base/A/bin" "$ctl" init ALPHA --id 1 --tcp-port "$pa" >/dev/null
  SITENET_PROGRAM_DIR="$base/A/bin" "$ctl" object add BETA --ip "127.0.0.1:$pb" >/dev/null
  SITENET_PROGRAM_DIR="$base/B/bin" "$ctl" init BETA --id 2 --tcp-port "$pb" >/dev/null
  SITENET_PROGRAM_DIR="$base/B/bin" "$ctl" object add ALPHA >/dev/null
  printf '[tls ports]\nBETA=%s\n' "$tb" >> "$base/A/bin/linkSvc.ini"
  for s in A B; do SITENET_PROGRAM_DIR="$base/$s/bin" "$ctl" tls init >/dev/null; done
  SITENET_PROGRAM_DIR="$base/A/bin" "$ctl" tls trust BETA "$(SITENET_PROGRAM_DIR="$base/B/bin" "$ctl" tls show | awk '/^fingerprint/ {print $2}')" >/dev/null
  SITENET_PROGRAM_DIR="$base/B/bin" "$ctl" tls trust ALPHA "$(SITENET_PROGRAM_DIR="$base/A/bin" "$ctl" tls show | awk '/^fingerprint/ {print $2}')" >/dev/null
}

fresh() {  # kind mode: the run's sites, copied from the base
  rm -rf "$work/A" "$work/B"
  cp -a "$work/base-$1/A" "$work/base-$1/B" "$work/"
  read -r -a ports < "$work/base-$1/ports"  # BETA's plain and TLS ports
  if [ "$2" = clear ]; then
    site A "$ctl" tls forget BETA >/dev/null
    site B "$ctl" tls forget ALPHA >/dev/null
  fi
}

# BETA first, and ALPHA (the caller) once BETA listens on both ports: a call that comes too early
# waits out a retry pause, which would be measured instead of the link. Sets t0 at ALPHA's start.
start_pair() {
  SITENET_PROGRAM_DIR="$work/B/bin" "$svc" /selfrestart >/dev/null 2>&1 & b=$!
  pids=("$b")
  local n=0
  until [ "$(ss -ltnH "( sport = :${ports[0]} or sport = :${ports[1]} )" | wc -l)" -ge 2 ] || [ $n -gt 500 ]; do
    nap 0.01; n=$((n + 1))
  done
  t0=${EPOCHREALTIME/,/.}
  SITENET_PROGRAM_DIR="$work/A/bin" "$svc" /selfrestart >/dev/null 2>&1 & a=$!
  pids=("$a" "$b")
}
stop_pair() {
  kill -TERM "$a" "$b"; wait "$a" "$b" 2>/dev/null || true
  pids=()
}

big_round() {  # mode: "MB/s CPU-seconds"
  fresh big "$1"
  local took ca cb
  start_pair
  took=$(wait_files "$work/A/tsMdm/Ts/Sent" 1 "$t0")
  ca=$(cpu_seconds "$a"); cb=$(cpu_seconds "$b")
  stop_pair
  if [ "$1" = tls ] && ! grep -q "соединение зашифровано" "$work"/B/servLogs/*.log; then
    echo "tls_bench: the TLS round went in clear" >&2; exit 1
  fi
  awk -v mib="$size_mib" -v took="$took" -v ca="$ca" -v cb="$cb" \
    'BEGIN { printf "%.3f %.3f\n", mib * 1048576 / 1e6 / took, ca + cb }'
}

copy_round() {  # a plain socket copy of the payload over loopback: MB/s
  python3 - "$payload" <<'EOF'
import socket, sys, threading, time
path = sys.argv[1]
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
got = [0]
def sink():
    c, _ = srv.accept()
    buf = bytearray(1 << 20)
    while True:
        n = c.recv_into(buf)
        if n == 0: break
        got[0] += n
t = threading.Thread(target=sink); t.start()
t0 = time.time()
with socket.create_connection(srv.getsockname()) as s, open(path, "rb") as f:
    s.sendfile(f)
t.join()
print("%.3f" % (got[0] / 1e6 / (time.time() - t0)))
EOF
}

small_round() {  # mode: messages per second
  fresh small "$1"
  local took
  start_pair
  took=$(wait_files "$work/B/tsMdm/Msgs/00000002" "$files" "$t0")
  stop_pair
  awk -v n="$files" -v took="$took" 'BEGIN { printf "%.3f\n", n / took }'
}

began=$SECONDS
echo "linkSvc streaming over loopback TCP, TLS 1.3 against clear; $(nproc) cores, $(uname -r)," \
     "$(grep -m1 -o -w aes /proc/cpuinfo >/dev/null && echo AES instructions || echo no AES instructions)," \
     "$rounds rounds, work folder on $(df -T "$work" | awk 'NR == 2 {print $2}'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

if wanted big; then
  payload="$work/payload.bin"
  head -c "$((size_mib * 1048576))" /dev/urandom > "$payload"
  make_base "$work/base-big"
  SITENET_PROGRAM_DIR="$work/base-big/A/bin" "$ctl" send --to BETA --title bench "$payload" >/dev/null
  declare -a tls_rate=() tls_cpu=() clear_rate=() clear_cpu=() copy_rate=()
  for r in $(seq 1 "$rounds"); do
    read -r x y < <(big_round tls); tls_rate+=("$x"); tls_cpu+=("$y")
    read -r x y < <(big_round clear); clear_rate+=("$x"); clear_cpu+=("$y")
    copy_rate+=("$(copy_round)")
  done
  echo "$size_mib MiB, MB/s median (range): TLS $(summary "${tls_rate[@]}"), clear $(summary "${clear_rate[@]}")," \
       "plain copy $(summary "${copy_rate[@]}"); CPU s of both services: TLS $(summary "${tls_cpu[@]}")," \
       "clear $(summary "${clear_cpu[@]}")"
  ratios=()
  for i in "${!tls_rate[@]}"; do
    ratios+=("$(awk -v t="${tls_rate[i]}" -v c="${clear_rate[i]}" 'BEGIN { printf "%.1f", 100 * (1 - t / c) }')")
  done
  echo "TLS costs $(summary "${ratios[@]}") % of the clear throughput (each round: 1 - TLS / clear)"
  rm -f "$payload"
fi

if wanted small; then
  make_base "$work/base-small"
  head -c 4096 /dev/urandom > "$work/s.bin"
  for i in $(seq 1 "$files"); do
    SITENET_PROGRAM_DIR="$work/base-small/A/bin" "$ctl" send --to BETA --title "s$i" "$work/s.bin" >/dev/null
  done
  declare -a tls_small=() clear_small=()
  for r in $(seq 1 "$rounds"); do
    tls_small+=("$(small_round tls)")
    clear_small+=("$(small_round clear)")
  done
  echo "$files messages of 4 KiB, messages/s median (range): TLS $(summary "${tls_small[@]}"), clear $(summary "${clear_small[@]}")"
fi
echo "took $((SECONDS - began)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
