#!/usr/bin/env bash
# Builds the Debian packages sitenet and sitenet-desk (Release, no sanitizers) into dist/ and
# checks them with lintian when it is installed. Usage: ./package.sh [version]
set -euo pipefail
cd "$(dirname "$0")"
version=${1:-1.0.0}

. tools/install_packages.sh
install_packages cmake ninja-build g++ libgtest-dev libgmock-dev zlib1g-dev libzip-dev zipcmp zipmerge \
                 ziptool qt6-base-dev qt6-base-dev-tools dpkg-dev fakeroot file libssl-dev

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITENET_BENCH=OFF \
      -DSITENET_PACKAGE_VERSION="$version"
cmake --build build-package -j "$jobs" --target linkSvc siteCtl modemEmu package_docs \
      $(cmake --build build-package --target help | grep -qE '^opDesk:' && echo opDesk postAgent)
(cd build-package && cpack -C Release -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
ls dist/*.deb
if command -v lintian >/dev/null; then
  lintian --fail-on error dist/*.deb
fi
