#!/usr/bin/env bash
# The receiver killed at a random moment, as a soak: the end-to-end test of the service tests
# that kills a real linkSvc (SIGKILL) while four messages are delivered to it, starts it again
# and checks that every message is filed exactly once and nothing is lost, once per seed. Prints
# each seed's time and verdict and keeps the output of failed seeds; a failed seed is rerun alone
# with --first SEED --seeds 1.
#
#   bench/kill_trial.sh [--seeds 50] [--first 1] [--build DIR] [--keep DIR]
#
# Uses the test program of the Debug build (build/) unless --build names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=50
first=1
build=build
keep=$(mktemp -d)
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; mkdir -p "$keep"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "kill_trial: unknown argument $1" >&2; exit 2 ;;
  esac
done
tests="$build/tests/test_service"
if [ ! -x "$tests" ]; then
  echo "kill_trial: build test_service first (cmake --build $build --target test_service)" >&2
  exit 1
fi
failed=0
start=$(date +%s)
for ((seed = first; seed < first + seeds; seed++)); do
  t0=$(date +%s)
  if SITENET_KILL_FIRST_SEED=$seed SITENET_KILL_SEEDS=1 TZ=Europe/Moscow "$tests" \
      --gtest_filter='LinkSvcTest.AReceiverKilledAtARandomMomentFilesEveryMessageExactlyOnce' \
      > "$keep/seed_$seed.out" 2>&1; then
    echo "seed $seed: ok, $(( $(date +%s) - t0 )) s"
    rm -f "$keep/seed_$seed.out"
  else
    echo "seed $seed: FAILED, $(( $(date +%s) - t0 )) s, output in $keep/seed_$seed.out"
    failed=$((failed + 1))
  fi
done
echo "kill_trial: $seeds seeds, $failed failed, $(( $(date +%s) - start )) s"
[ "$failed" -eq 0 ]
