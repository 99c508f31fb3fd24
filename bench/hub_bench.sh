#!/usr/bin/env bash
# A hub linkSvc with many sites calling in at once over loopback TCP, all real processes: every
# site queues its messages (2-4 KiB attachments, the hub the final addressee) before the run,
# then the hub and all sites start together. Checks that the hub files every message exactly
# once and that every sender sees all its messages delivered; prints the wall time, messages/s,
# the hub's CPU seconds and peak memory, and the delivery time per message (from the start of
# the sites to the message's appearance in the hub's incoming folder) as median, 99th percentile
# and maximum.
#
#   bench/hub_bench.sh [--sites 50] [--messages 100] [--unknown] [--timeout SECONDS]
#                      [--debug N] [--streaming] [--build DIR] [--in DIR] [--keep]
#
# --unknown   the hub does not know the sites beforehand: each site met first makes it restart.
# --debug N   the log level of every service (their default, 11, unless given).
# --streaming every service sends in the TCP streaming mode (tcpStreaming=yes).
# --in DIR    make the work folder in DIR (default: the system's temporary folder), e.g.
#             /dev/shm to take the disk's flushes out of the figures.
# --keep      keep the work folder (trees, logs) and print where it is.
# Uses the Release programs of ./run.sh (build-release/) unless --build names another folder.
# Each site calls from its own loopback address (127.0.0.2, 127.0.0.3, ...) through a small
# preload library (bench/loopback_source.cpp), as sites on distinct machines would: a service
# answers one connection per remote address. Exit code 1 when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

sites=50
messages=100
unknown=0
timeout=600
build=build-release
keep=0
base=${TMPDIR:-/tmp}
debug=""
streaming=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sites) sites=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --unknown) unknown=1; shift ;;
    --timeout) timeout=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --debug) debug=$2; shift 2 ;;
    --streaming) streaming=1; shift ;;
    --in) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "hub_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ! [[ "$sites" =~ ^[0-9]+$ && "$messages" =~ ^[0-9]+$ ]] || [ "$sites" -lt 1 ] || [ "$sites" -gt 250 ] ||
   [ "$messages" -lt 1 ]; then
  echo "hub_bench: --sites takes 1..250, --messages a positive number" >&2
  exit 2
fi
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"
if [ ! -x "$ctl" ] || [ ! -x "$svc" ]; then
  echo "hub_bench: build linkSvc and siteCtl first (./run.sh --once builds them in build-release/)" >&2
  exit 1
fi

work=$(mktemp -d -p "$base")
t_setup=$(date +%s.%N)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

site() { SITENET_PROGRAM_DIR="$work/$1/bin" "${@:2}"; }
name_of() { printf 'S%03d' "$1"; }
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
now() { date +%s.%N; }

c++ -shared -fPIC -O2 -o "$work/loopback_source.so" bench/loopback_source.cpp -ldl

# Distinct free ports for the hub and every site, taken while all are held.
mapfile -t ports < <(python3 - "$((sites + 1))" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); held.append(s)
print("\n".join(str(s.getsockname()[1]) for s in held))
EOF
)

# ---- set up: the hub, the sites, the payloads, the queues
echo "setting up a hub and $sites sites, $messages messages each ..."
mkdir -p "$work/hub/bin"
site hub "$ctl" init HUB --id 1 --tcp-port "${ports[0]}" >/dev/null
settings=""
[ -z "$debug" ] || settings+="debug level=$debug"$'\n'
[ "$streaming" = 0 ] || settings+="tcpStreaming=yes"$'\n'
[ -z "$settings" ] || printf '[common]\n%s' "$settings" > "$work/hub/bin/linkSvc.ini"
for i in $(seq 1 "$sites"); do
  n=$(name_of "$i")
  [ "$unknown" = 1 ] || site hub "$ctl" object add "$n" >/dev/null
  mkdir -p "$work/$n/bin"
  site "$n" "$ctl" init "$n" --id "$((2 * i + 1))" --tcp-port "${ports[$i]}" >/dev/null
  site "$n" "$ctl" object add HUB --ip "127.0.0.1:${ports[0]}" >/dev/null
  [ -z "$settings" ] || cp "$work/hub/bin/linkSvc.ini" "$work/$n/bin/linkSvc.ini"
done
mkdir -p "$work/payload"
for k in $(seq 1 "$messages"); do
  head -c "$((2048 + (k * 7919) % 2049))" /dev/urandom > "$work/payload/m$k.bin"
done
queue_site() {
  local n=$1 k
  for k in $(seq 1 "$messages"); do
    site "$n" "$ctl" send --to HUB --title "$n #$k" "$work/payload/m$k.bin" >/dev/null
  done
}
for i in $(seq 1 "$sites"); do
  queue_site "$(name_of "$i")" &
  if (( i % 8 == 0 )); then wait; fi
done
wait

echo "set up in $(awk -v a="$(now)" -v b="$t_setup" 'BEGIN {printf "%.0f", a - b}') s"
hub_in="$work/hub/tsMdm/Msgs/00000001"
own_dir() { echo "$work/$1/tsMdm/Msgs/$(printf '%08d' "$((2 * $2 + 1))")"; }
count_files() { find "$1" -maxdepth 1 -type f -name "$2" 2>/dev/null | wc -l; }
total=$((sites * messages))

# ---- run: the hub first (listening), then every site at once
SITENET_PROGRAM_DIR="$work/hub/bin" "$svc" /selfrestart >"$work/hub.out" 2>&1 &
hub=$!
pids=("$hub")
for _ in $(seq 300); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" "${ports[0]}" 2>/dev/null && break
  sleep 0.1
done
t0=$(now)
for i in $(seq 1 "$sites"); do
  n=$(name_of "$i")
  SITENET_PROGRAM_DIR="$work/$n/bin" SITENET_BENCH_SOURCE="127.0.0.$((i + 1))" \
    LD_PRELOAD="$work/loopback_source.so" "$svc" /selfrestart >"$work/$n.out" 2>&1 &
  pids+=("$!")
done

# Done when the hub holds every message and every site holds its receipts; the hub's peak
# memory is sampled on the way (a restart starts a new image with a new peak).
hwm=0
t_hub=""
state=timeout
while :; do
  sleep 0.5
  h=$(status_kb "$hub" VmHWM); h=${h:-0}
  (( h > hwm )) && hwm=$h
  if ! kill -0 "$hub" 2>/dev/null; then state="hub ended"; break; fi
  got=$(count_files "$hub_in" '*.msh')
  [ -z "$t_hub" ] && [ "$got" -ge "$total" ] && t_hub=$(now)
  if [ -n "$t_hub" ]; then
    back=0
    for i in $(seq 1 "$sites"); do
      back=$((back + $(count_files "$(own_dir "$(name_of "$i")" "$i")" '*kw*')))
    done
    if [ "$back" -ge "$total" ]; then state=done; break; fi
  fi
  if awk -v a="$(now)" -v b="$t0" -v t="$timeout" 'BEGIN { exit !(a - b > t) }'; then break; fi
done
t_end=$(now)
hub_cpu=$(cpu_seconds "$hub")
hub_rss=$(status_kb "$hub" VmRSS)
site_cpu=0
for p in "${pids[@]:1}"; do site_cpu=$(awk -v a="$site_cpu" -v b="$(cpu_seconds "$p" 2>/dev/null || echo 0)" 'BEGIN {print a + b}'); done

# ---- stop: every service must end on the stop request with code 0 within 30 s
bad_exit=0
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for _ in $(seq 300); do
  alive=0
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
  [ "$alive" = 0 ] && break
  sleep 0.1
done
for p in "${pids[@]}"; do
  kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
  code=0; wait "$p" || code=$?
  [ "$code" = 0 ] || bad_exit=$((bad_exit + 1))
done
pids=()

# ---- checks
fail=0
# What the hub filed: one "SITE #k" line per message, from the listing of its incoming folder.
site hub "$ctl" queue HUB | awk '
  /; sender / { s = $0; sub(/.*; sender /, "", s); sub(/;.*/, "", s) }
  /^ +title: / { t = $0; sub(/^ +title: /, "", t); sub(/; to .*/, "", t); split(t, a, " ")
                 print (a[1] == s ? "" : "WRONG-SENDER ") t }' | sort > "$work/filed.txt"
for i in $(seq 1 "$sites"); do
  for k in $(seq 1 "$messages"); do echo "$(name_of "$i") #$k"; done
done | sort > "$work/expected.txt"
dups=$(uniq -d "$work/filed.txt" | wc -l)
missing=$(comm -23 "$work/expected.txt" <(sort -u "$work/filed.txt") | wc -l)
extra=$(comm -13 "$work/expected.txt" <(sort -u "$work/filed.txt") | wc -l)
delivered_all=0
sent_all=0
for i in $(seq 1 "$sites"); do
  n=$(name_of "$i")
  s=$(count_files "$work/$n/tsMdm/Ts/Sent" '*')
  d=$(site "$n" "$ctl" sent 2>/dev/null | grep -ac "доставлено до узла назначения" || true)
  [ "$s" -ge "$messages" ] && sent_all=$((sent_all + 1))
  [ "$d" -eq "$messages" ] && delivered_all=$((delivered_all + 1))
done
restarts=$(cat "$work"/hub/servLogs/* 2>/dev/null | grep -ac "Останов на перезапуск сервиса" || true)
met_first=$(cat "$work"/hub/servLogs/* 2>/dev/null | grep -ac "Подключение к новому объекту" || true)
refused=$(cat "$work"/hub/servLogs/* 2>/dev/null | grep -ac "этот адрес уже обслуживается" || true)

# ---- figures: delivery times from the change times of the hub's incoming files
find "$hub_in" -maxdepth 1 -type f -name '*.msh' -printf '%C@\n' |
  awk -v t0="$t0" '{ printf "%.3f\n", $1 - t0 }' | sort -n > "$work/times.txt"
n_times=$(wc -l < "$work/times.txt")
echo "hub linkSvc, $sites sites calling in at once, $messages messages of 2-4 KiB each; $(nproc) cores, $(uname -r)"
echo "run: $state after $(awk -v a="$t_end" -v b="$t0" 'BEGIN {printf "%.1f", a - b}') s"
if [ "$n_times" -gt 0 ]; then
  awk -v n="$n_times" -v total="$total" '
    { t[NR] = $1 }
    END {
      p50 = t[int((n + 1) / 2)]; i99 = int(0.99 * n + 0.999); if (i99 < 1) i99 = 1; p99 = t[i99]
      printf "filed at the hub: %d messages, the last after %.1f s = %.1f messages/s\n", n, t[n], n / t[n]
      printf "delivery time from the start: median %.1f s, 99th percentile %.1f s, first %.1f s, last %.1f s\n",
             p50, p99, t[1], t[n]
    }' "$work/times.txt"
fi
[ -n "$t_hub" ] && awk -v a="$t_end" -v b="$t0" 'BEGIN {printf "every receipt back at its sender after %.1f s\n", a - b}'
awk -v c="$hub_cpu" -v h="$hwm" -v r="${hub_rss:-0}" -v s="$site_cpu" -v n="$sites" -v m="$n_times" 'BEGIN {
  printf "hub: %.2f CPU s (%.2f ms per message), peak RSS %.1f MiB, RSS at the end %.1f MiB; all %d sites together %.2f CPU s\n",
         c, m ? 1000 * c / m : 0, h / 1024, r / 1024, n, s }'
echo "hub restarts: $restarts, sites met first: $met_first, connections refused as a second from one address: $refused"
echo "checks: duplicates $dups, missing $missing, unexpected $extra; sites with all sent $sent_all/$sites, with all delivered $delivered_all/$sites; services not ending with 0: $bad_exit"
if [ "$state" != done ] || [ "$dups" != 0 ] || [ "$missing" != 0 ] || [ "$extra" != 0 ] ||
   [ "$sent_all" != "$sites" ] || [ "$delivered_all" != "$sites" ] || [ "$bad_exit" != 0 ]; then
  fail=1
  echo "hub_bench: FAILED (run the bench with --keep to look at the trees and logs)" >&2
fi
exit "$fail"
