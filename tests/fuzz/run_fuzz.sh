#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS seconds each, starting from the committed seed
# corpus (never modified: new inputs go to a scratch folder). Fails when a target finds a crash,
# a leak or a hang; the reproducer is left in BUILD_DIR/fuzz-artifacts/.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# target:max_len (hex text reaches 12 + 2*32000 characters)
targets=(fuzz_record_file:8192 fuzz_list_file:16384 fuzz_record_hex:66000 fuzz_blocks:140000 fuzz_message_file:16384)
failed=0
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  maxlen=${entry##*:}
  bin="$build/tests/fuzz/$name"
  if [ ! -x "$bin" ]; then
    echo "missing fuzz target $bin" >&2
    failed=1
    continue
  fi
  scratch=$(mktemp -d)
  seeds="$here/corpus/$name"
  mkdir -p "$seeds"
  echo "== $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$bin" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$scratch" "$seeds"; then
    echo "FUZZ FAILURE in $name (artifacts in $artifacts)" >&2
    failed=1
  fi
  rm -rf "$scratch"
done
exit $failed
