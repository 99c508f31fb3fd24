#!/usr/bin/env bash
# Screenshots of the workstation for docs/workstation.md: builds deskScreens, makes a demo site
# in a temporary folder and runs the workstation's main window on it under Xvfb, saving PNG
# files into docs/screens/. Needs xvfb (xvfb-run), xauth and a font with Cyrillic letters.
#   tests/desk/screens/take_screens.sh [BUILD-FOLDER]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target deskScreens -j2
site="$(mktemp -d)"
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/bin"
SITENET_PROGRAM_DIR="$site/bin" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run -a -s "-screen 0 1280x900x24" "$build/tests/deskScreens" "$root/docs/screens"
