#!/usr/bin/env bash
# Where the project stands against the tool its users would pick instead: two binkd nodes and two
# linkSvc (streaming) on loopback, each round beside a plain copy over loopback TCP, for one large
# file and for many files of 4 KiB. Prints per round and as medians (with the range) files/s,
# MB/s, the CPU of both ends (ms per file, s per GB) and the ratios: linkSvc and binkd against
# the plain copy, linkSvc against binkd.
#
#   bench/compare_peers.sh [--rounds 5] [--size MiB] [--files 1000] [--only big,small] [--build DIR]
#
# binkd comes from Debian's package, installed with apt-get when missing (that needs root). Its
# two nodes live in a temporary folder with their own configuration, outbound and inbound
# folders; nothing of the system's binkd configuration is read or changed, and no binkd is left
# running. The plain copy is tcp_bench's (a reading and a writing thread, files written as they
# come). Every transfer starts after a sync, so that none pays for writing back the one before.
# Uses the Release programs of build-release/ unless --build names another folder.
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
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare_peers: unknown argument $1" >&2; exit 2 ;;
  esac
done
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
plain="$build/bench/tcp_bench"
if [ ! -x "$ctl" ] || [ ! -x "$svc" ] || [ ! -x "$plain" ]; then
  echo "compare_peers: build linkSvc, siteCtl and tcp_bench first (cmake --build $build --target linkSvc siteCtl tcp_bench)" >&2
  exit 1
fi
if ! command -v binkd >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "compare_peers: binkd is not installed, and installing Debian's package needs root (apt-get install binkd)" >&2
    exit 1
  fi
  echo "compare_peers: installing Debian's binkd package" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends binkd >/dev/null ||
    { echo "compare_peers: apt-get could not install binkd" >&2; exit 1; }
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/linksvc_sites.sh

wanted() { [[ ",$only," == *",$1,"* ]]; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
# CPU seconds of a process and of its children it has waited for.
cpu_with_children() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"
}

# ---- binkd: node 2:5020/1 (in $work/K/a) calls node 2:5020/2 (in $work/K/b)
binkd_nodes() {
  rm -rf "$work/K"
  local pa pb n
  pa=$(free_port); pb=$(free_port)
  for n in a b; do
    mkdir -p "$work/K/$n/outb" "$work/K/$n/inb" "$work/K/$n/tmp"
    local me other port otherPort
    if [ "$n" = a ]; then me=1; other=2; port=$pa; otherPort=$pb; else me=2; other=1; port=$pb; otherPort=$pa; fi
    cat > "$work/K/$n.cfg" <<CFG
domain fidonet $work/K/$n/outb 2
address 2:5020/$me@fidonet
sysname "bench $n"
location "loopback"
sysop "bench"
nodeinfo 115200,TCP,BINKP
iport $port
log $work/K/$n/binkd.log
loglevel 4
conlog 0
pid-file $work/K/$n/binkd.pid
inbound $work/K/$n/inb
inbound-nonsecure $work/K/$n/inb
temp-inbound $work/K/$n/tmp
node 2:5020/$other@fidonet 127.0.0.1:$otherPort -
CFG
  done
  binkd_port=$pb
}

# Sends the files named on stdin from node 1 to node 2; prints "seconds cpuSender cpuReceiver
# received" (the receiver's files in its inbound folder).
binkd_send() {
  binkd_nodes
  # 5020 = 0x139c: the outbound "file list" of 2:5020/2.
  cat > "$work/K/a/outb/139c0002.flo"
  binkd -s "$work/K/b.cfg" >/dev/null 2>&1 & local b=$!
  pids=("$b")
  local n=0
  until ss -ltn "sport = :$binkd_port" | grep -q LISTEN || [ $n -gt 200 ]; do nap 0.02; n=$((n + 1)); done
  local cb0 out
  cb0=$(cpu_with_children "$b")
  out=$( { TIMEFORMAT='%R %U %S'; time binkd -p -P 2:5020/2@fidonet "$work/K/a.cfg" >/dev/null 2>&1; } 2>&1 )
  # The receiver's session ends with the sender's; its process for the session is then reaped.
  n=0
  while [ -n "$(pgrep -P "$b" || true)" ] && [ $n -lt 250 ]; do nap 0.02; n=$((n + 1)); done
  local cb1 got
  cb1=$(cpu_with_children "$b")
  got=$(find "$work/K/b/inb" -maxdepth 1 -type f | wc -l)
  kill -TERM "$b"; wait "$b" 2>/dev/null || true
  pids=()
  awk -v o="$out" -v c0="$cb0" -v c1="$cb1" -v g="$got" 'BEGIN { split(o, t, " "); printf "%s %.3f %.3f %d\n", t[1], t[2] + t[3], c1 - c0, g }'
}

# ---- linkSvc, streaming
linksvc_big() {  # seconds cpuSender cpuReceiver received
  make_sites 2 6 yes 4
  site A "$ctl" send --to BETA --title bench "$payload" >/dev/null
  local t0 t1 ca cb
  start_beta
  t0=$(date +%s.%N)
  start_alpha
  until has_files "$work/A/tsMdm/Ts/Sent"; do nap 0.02; done
  t1=$(date +%s.%N)
  ca=$(cpu_seconds "$pid_a"); cb=$(cpu_seconds "$pid_b")
  stop_pair
  awk -v t0="$t0" -v t1="$t1" -v ca="$ca" -v cb="$cb" 'BEGIN { printf "%.3f %.3f %.3f 1\n", t1 - t0, ca, cb }'
}
linksvc_small() {
  make_sites 2 6 yes 4
  queue_small "$files"
  local t0 secs ca cb got
  start_beta
  t0=$(date +%s.%N)
  start_alpha
  secs=$(wait_files "$(beta_inbox)" "$files" "$t0")
  ca=$(cpu_seconds "$pid_a"); cb=$(cpu_seconds "$pid_b")
  stop_pair
  got=$(find "$(beta_inbox)" -maxdepth 1 -type f | wc -l)
  echo "$secs $ca $cb $got"
}

# ---- the plain copy of the same round: "seconds cpuBoth"
plain_copy() {  # size files
  "$plain" --size "$1" --files "$2" --folder "$work" --plain-only yes |
    awk -F'[:,;( ]+' '/^plain file copy/ { for (i = 1; i <= NF; i++) { if ($i == "wall") s = $(i - 2); if ($i == "sender") c += $(i + 1); if ($i == "receiver" || $i == "shared") c += $(i + 1) } } END { print s, c }'
}

# One line of figures: label bytes files seconds cpuSender cpuReceiver
figures() {
  awk -v l="$1" -v b="$2" -v f="$3" -v s="$4" -v ca="$5" -v cb="$6" 'BEGIN {
    printf "  %-18s %8.1f files/s %8.1f MB/s  CPU %.2f + %.2f s = %.3f ms per file, %.2f s per GB\n",
           l, f / s, b / s / 1e6, ca, cb, (ca + cb) * 1000 / f, (ca + cb) / (b / 1e9)
  }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

tmp="$work/figures"
mkdir -p "$tmp"
echo "binkd $(binkd -v 2>&1 | head -1 | awk '{print $2}') and linkSvc (streaming) over loopback, $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

payload="$work/payload.bin"
if wanted big; then head -c "$((size_mib * 1048576))" /dev/urandom > "$payload"; fi
if wanted small; then
  mkdir -p "$work/small"
  for i in $(seq 1 "$files"); do head -c 4096 /dev/urandom > "$work/small/f$i.bin"; done
fi

# kind label seconds cpuSender cpuReceiver received expected bytes files: prints and records
record() {
  local kind=$1 label=$2 s=$3 ca=$4 cb=$5 got=$6 want=$7 bytes=$8 n=$9
  # The next transfer starts with nothing of this one left to write back to the disk.
  sync
  if [ "$got" -lt "$want" ]; then echo "  $label: INCOMPLETE ($got of $want files)"; return; fi
  figures "$label" "$bytes" "$n" "$s" "$ca" "$cb"
  awk -v b="$bytes" -v s="$s" 'BEGIN { printf "%.2f\n", b / s / 1e6 }' >>"$tmp/$kind.$label.rate"
  awk -v n="$n" -v s="$s" 'BEGIN { printf "%.2f\n", n / s }' >>"$tmp/$kind.$label.files"
  awk -v n="$n" -v c="$ca $cb" 'BEGIN { split(c, x, " "); printf "%.3f\n", (x[1] + x[2]) * 1000 / n }' >>"$tmp/$kind.$label.msfile"
  awk -v b="$bytes" -v c="$ca $cb" 'BEGIN { split(c, x, " "); printf "%.3f\n", (x[1] + x[2]) / (b / 1e9) }' >>"$tmp/$kind.$label.sgb"
  echo "$s" >"$tmp/last.$label"
}
round_ratios() {  # kind: ratios of this round from the seconds just recorded
  local p l k
  p=$(cat "$tmp/last.plain"); l=$(cat "$tmp/last.linkSvc" 2>/dev/null || echo 0); k=$(cat "$tmp/last.binkd" 2>/dev/null || echo 0)
  local lp kp lk
  lp=$(ratio "$p" "$l"); kp=$(ratio "$p" "$k"); lk=$(ratio "$k" "$l")
  echo "  speed: linkSvc ${lp} x plain, binkd ${kp} x plain, linkSvc ${lk} x binkd"
  echo "$lp" >>"$tmp/$1.ratio.linkSvc-plain"; echo "$kp" >>"$tmp/$1.ratio.binkd-plain"; echo "$lk" >>"$tmp/$1.ratio.linkSvc-binkd"
  rm -f "$tmp"/last.*
}

sync
for r in $(seq 1 "$rounds"); do
  echo "round $r (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if wanted big; then
    bytes=$((size_mib * 1048576))
    echo " one file of $size_mib MiB"
    read -r s c < <(plain_copy "${size_mib}M" 1)
    record big plain "$s" "$c" 0 1 1 "$bytes" 1
    read -r s ca cb got < <(linksvc_big)
    record big linkSvc "$s" "$ca" "$cb" "$got" 1 "$bytes" 1
    read -r s ca cb got < <(echo "$payload" | binkd_send)
    record big binkd "$s" "$ca" "$cb" "$got" 1 "$bytes" 1
    round_ratios big
  fi
  if wanted small; then
    bytes=$((files * 4096))
    echo " $files files of 4 KiB"
    read -r s c < <(plain_copy 4K "$files")
    record small plain "$s" "$c" 0 "$files" "$files" "$bytes" "$files"
    read -r s ca cb got < <(linksvc_small)
    record small linkSvc "$s" "$ca" "$cb" "$got" "$files" "$bytes" "$files"
    read -r s ca cb got < <(find "$work/small" -type f | binkd_send)
    record small binkd "$s" "$ca" "$cb" "$got" "$files" "$bytes" "$files"
    round_ratios small
  fi
done

echo "medians of $rounds rounds (range)"
for kind in big small; do
  wanted "$kind" || continue
  [ "$kind" = big ] && echo " one file of $size_mib MiB" || echo " $files files of 4 KiB"
  for label in plain linkSvc binkd; do
    [ -f "$tmp/$kind.$label.rate" ] || continue
    line="  $(printf '%-8s' "$label")"
    for f in files:files/s rate:MB/s msfile:"CPU ms per file" sgb:"CPU s per GB"; do
      key=${f%%:*}; name=${f#*:}
      line+=" $(median <"$tmp/$kind.$label.$key") $name ($(range <"$tmp/$kind.$label.$key"));"
    done
    echo "$line"
  done
  for q in linkSvc-plain binkd-plain linkSvc-binkd; do
    [ -f "$tmp/$kind.ratio.$q" ] || continue
    echo "  speed $q: $(median <"$tmp/$kind.ratio.$q") ($(range <"$tmp/$kind.ratio.$q"))"
  done
  if [ -f "$tmp/$kind.ratio.linkSvc-plain" ]; then
    # The slowest linkSvc round against the median one.
    awk -v m="$(median <"$tmp/$kind.linkSvc.rate")" 'NR == 1 || $1 < lo { lo = $1 } END { if (lo > 0) printf "  linkSvc slowest round: median / slowest = %.2f\n", m / lo }' "$tmp/$kind.linkSvc.rate"
  fi
done
