#!/usr/bin/env bash
# Runs the engine and link benches in rounds, each beside the plain transfer of the same run, and
# prints the rates and their ratios per round and as medians: engine to engine against a plain
# socket pair and against a plain file copy over loopback TCP (a reading and a writing thread),
# the paced TCP link (default and fastest pacing) and the streaming TCP link against the same
# plain copy.
#
#   bench/compare.sh [--rounds 5] [--size MiB] [--tcp-size MiB] [--build DIR]
#
# Uses the Release benches of build-release/ unless --build names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
size=256
tcp_size=32
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --tcp-size) tcp_size=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
engine="$build/bench/engine_bench"
tcp="$build/bench/tcp_bench"
if [ ! -x "$engine" ] || [ ! -x "$tcp" ]; then
  echo "compare.sh: build engine_bench and tcp_bench first (cmake --build $build --target engine_bench tcp_bench)" >&2
  exit 1
fi

# The MB/s figure of the line that starts with the given label.
rate() { grep -F "$1" | head -1 | sed -n 's/.*: \([0-9.]*\) MB\/s.*/\1/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fmt='%-6s %9s %9s %7s | %9s %7s | %9s %7s %9s %7s %9s %7s\n'
printf "$fmt" round engine sockpair eng/sp tcp-copy eng/tcp paced-2/6 /tcp paced-1/9 /tcp streaming /tcp
for r in $(seq 1 "$rounds"); do
  e_out=$("$engine" --size "$size")
  t_out=$("$tcp" --size "$tcp_size")
  e=$(rate "engine to engine" <<<"$e_out"); s=$(rate "plain socket pair" <<<"$e_out")
  l=$(rate "plain file copy" <<<"$t_out")
  p1=$(rate "tcpinterval 2" <<<"$t_out"); p2=$(rate "tcpinterval 1" <<<"$t_out")
  st=$(rate "engines, streaming" <<<"$t_out")
  re=$(ratio "$e" "$s"); rt=$(ratio "$e" "$l"); r1=$(ratio "$p1" "$l"); r2=$(ratio "$p2" "$l"); rs=$(ratio "$st" "$l")
  printf "$fmt" "$r" "$e" "$s" "$re" "$l" "$rt" "$p1" "$r1" "$p2" "$r2" "$st" "$rs"
  echo "$re" >>"$tmp/engine"; echo "$rt" >>"$tmp/enginetcp"; echo "$r1" >>"$tmp/paced1"; echo "$r2" >>"$tmp/paced2"
  echo "$rs" >>"$tmp/streaming"
  grep -F "engine to engine" <<<"$e_out" | sed 's/^/         /' >>"$tmp/cpu"
done
printf "$fmt" median "" "" "$(median <"$tmp/engine")" "" "$(median <"$tmp/enginetcp")" "" \
  "$(median <"$tmp/paced1")" "" "$(median <"$tmp/paced2")" "" "$(median <"$tmp/streaming")"
echo "engine CPU per round (sender, receiver, both per GB):"
cat "$tmp/cpu"
