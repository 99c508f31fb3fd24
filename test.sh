#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds everything from scratch with the
# sanitizers, runs the whole suite, then runs each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")"

# (libzip's CMake package names its command-line tools, so Debian 12 needs them installed;
# the printing tests read their PDF back with poppler-utils' pdftotext.)
. tools/install_packages.sh
install_packages cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
                 libbenchmark-dev zlib1g-dev tzdata qt6-base-dev qt6-base-dev-tools qt6-translations-l10n fonts-dejavu-core \
                 libzip-dev zipcmp zipmerge ziptool poppler-utils dpkg-dev file lintian libssl-dev

jobs=$(nproc 2>/dev/null || echo 2)

rm -rf build
# Line tables only (-g1): sanitizer reports keep their file and line, and the build is quicker.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSITENET_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
cmake --build build -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build --output-on-failure -j "$jobs"

# Fuzzing: a short bounded run of every target (FUZZ_SECONDS each, 0 to skip).
fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  rm -rf build-fuzz
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DSITENET_FUZZ=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
  # Only the fuzz targets: the programs were built and tested above.
  cmake --build build-fuzz -j "$jobs" --target fuzz_record_file fuzz_list_file fuzz_record_hex \
        fuzz_blocks fuzz_message_file
  tests/fuzz/run_fuzz.sh build-fuzz "$fuzz_seconds"
fi
echo "all tests passed"
