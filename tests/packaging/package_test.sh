#!/usr/bin/env bash
# The Debian packages made from a build: what each holds, lintian's verdict, and the maintainer
# scripts installing, removing and purging in a throwaway root with stand-ins for the account
# and service tools. Exit 77 (skipped) where dpkg-deb or cpack is missing.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || { echo "no dpkg-deb or cpack"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip -B "$work/dist" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
service=$(ls "$work"/dist/sitenet_*.deb)
desk=$(ls "$work"/dist/sitenet-desk_*.deb 2>/dev/null || true)

dpkg-deb -c "$service" | awk '{print $NF}' >"$work/service.list"
for f in ./usr/lib/sitenet/linkSvc ./usr/lib/sitenet/siteCtl ./usr/lib/sitenet/modemEmu ./usr/bin/siteCtl \
         ./usr/sbin/linkSvc ./lib/systemd/system/sv144_mdmDialer.service ./usr/share/man/man1/siteCtl.1.gz \
         ./usr/share/man/man8/linkSvc.8.gz ./usr/share/doc/sitenet/copyright ./usr/share/doc/sitenet/changelog.gz; do
  grep -qxF "$f" "$work/service.list" || fail "$f missing from $(basename "$service")"
done
grep -q opDesk "$work/service.list" && fail "the service package holds the workstation"
dpkg-deb -I "$service" >"$work/service.info"
for s in postinst prerm postrm; do grep -q " $s" "$work/service.info" || fail "no $s"; done
grep -q "^ Depends:.*adduser" "$work/service.info" || fail "no dependency on adduser"
grep -qi "qt6\|libqt" "$work/service.info" && fail "the service package pulls in Qt"
if [ -n "$desk" ]; then
  dpkg-deb -c "$desk" | awk '{print $NF}' >"$work/desk.list"
  for f in ./usr/lib/sitenet/opDesk ./usr/lib/sitenet/postAgent; do
    grep -qxF "$f" "$work/desk.list" || fail "$f missing from $(basename "$desk")"
  done
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error "$service" $desk >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian errors"; }
  echo "lintian warnings: $(grep -c "^W:" "$work/lintian.log" || true)"
else
  echo "lintian not installed: not checked"
fi

# The maintainer scripts in a throwaway root; the account and service tools are stand-ins that
# record how they were called.
root=$work/root fake=$work/fake calls=$work/calls
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$fake"
touch "$root/var/lib/dpkg/status" "$calls"
for tool in adduser deluser chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" >"$fake/$tool"
done
# No account "sitenet" yet; the group of the serial ports exists.
printf '#!/bin/sh\necho "getent $*" >> "%s"\n[ "$1 $2" = "group dialout" ]\n' "$calls" >"$fake/getent"
chmod 755 "$fake"/*
dpkg_root() {
  PATH="$fake:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
      --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
dpkg_root -i "$service"
[ -x "$root/usr/lib/sitenet/linkSvc" ] || fail "linkSvc not installed"
[ -d "$root/var/lib/sitenet/Bin" ] || fail "no program folder"
[ -e "$root/var/lib/sitenet/tsMdm" ] && fail "the site was set up before siteCtl init"
grep -q "^adduser --system --group --home /var/lib/sitenet" "$calls" || fail "no system account: $(cat "$calls")"
grep -q "^adduser sitenet dialout" "$calls" || fail "not in dialout: $(cat "$calls")"
grep -q "^chown sitenet:sitenet $root/var/lib/sitenet" "$calls" || fail "folder not given to the account"
mkdir -p "$root/var/lib/sitenet/tsMdm/msgs"
dpkg_root --remove sitenet
[ -d "$root/var/lib/sitenet/tsMdm/msgs" ] || fail "remove deleted the site's data"
[ -e "$root/usr/lib/sitenet/linkSvc" ] && fail "remove left the program"
dpkg_root --purge sitenet
[ -e "$root/var/lib/sitenet" ] && fail "purge left the site's data"
echo "package checks passed"
