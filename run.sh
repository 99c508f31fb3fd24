#!/usr/bin/env bash
# Runs two sites on this machine: builds the programs once (Release), sets up ALPHA and BETA in a
# demo folder with siteCtl, starts both linkSvc on loopback ports, queues a message with an
# attachment from ALPHA to BETA, and shows it arriving at BETA and the delivered receipt coming
# back to ALPHA. The sites keep running until Ctrl-C; with --once the script ends after the
# delivery (for scripts).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

once=0
for a in "$@"; do
  case "$a" in
    --once) once=1 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $a (--once, --help)" >&2; exit 2 ;;
  esac
done

# What a fresh Debian machine lacks for building the service and siteCtl.
. tools/install_packages.sh
install_packages cmake ninja-build g++ zlib1g-dev libssl-dev

build="$root/build-release"
if [ ! -x "$build/service/linkSvc" ] || [ ! -x "$build/tools/siteCtl" ]; then
  echo "== building linkSvc and siteCtl (Release) in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITENET_TESTS=OFF -DSITENET_BENCH=OFF >/dev/null
  cmake --build "$build" --target linkSvc siteCtl -j "$(nproc 2>/dev/null || echo 2)"
fi
ctl="$build/tools/siteCtl"
svc="$build/service/linkSvc"

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/ALPHA/bin" "$demo/BETA/bin"
port_a=${ALPHA_PORT:-14461}
port_b=${BETA_PORT:-14462}
site() { SITENET_PROGRAM_DIR="$demo/$1/bin" "${@:2}"; }

echo "== setting up the sites in $demo"
site ALPHA "$ctl" init ALPHA --id 1 --tcp-port "$port_a"
site ALPHA "$ctl" object add BETA --ip "127.0.0.1:$port_b" >/dev/null
site BETA "$ctl" init BETA --id 2 --tcp-port "$port_b"
site BETA "$ctl" object add ALPHA --ip "127.0.0.1:$port_a" >/dev/null
site ALPHA "$ctl" objects

attachment="$demo/report.bin"
head -c 1048576 /dev/urandom > "$attachment"
echo "== ALPHA queues a message with a 1 MiB attachment for BETA"
site ALPHA "$ctl" send --to BETA --title "Отчет за день" --text "Доброе утро, БЕТА" "$attachment"
site ALPHA "$ctl" queue

echo "== starting linkSvc for both sites"
pids=()
for s in ALPHA BETA; do
  site "$s" "$svc" /selfrestart >"$demo/$s/linkSvc.out" 2>&1 &
  pids+=($!)
done
stop() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; echo "== stopping"; exit 0' INT TERM

echo "== waiting for the delivery and the receipt"
delivered=0
for _ in $(seq 1 120); do
  if site ALPHA "$ctl" sent 2>/dev/null | grep -q "доставлено до узла назначения"; then delivered=1; break; fi
  sleep 1
done

echo "== BETA's incoming folder"
site BETA "$ctl" queue BETA
echo "== ALPHA's sent messages"
site ALPHA "$ctl" sent
echo "== link status at ALPHA"
site ALPHA "$ctl" status || true
echo
echo "logs: $demo/ALPHA/servLogs/ and $demo/BETA/servLogs/ (the daily service logs),"
echo "      $demo/*/Журнал ТС.txt (the site journals)"
if [ "$delivered" -ne 1 ]; then
  echo "run.sh: the receipt did not come back within 120 s; see the logs above" >&2
  exit 1
fi
echo "== delivered: the message is at BETA and ALPHA holds its receipt"
if [ "$once" -eq 1 ]; then exit 0; fi
echo "== the sites keep running; Ctrl-C stops them"
while true; do sleep 3600; done
