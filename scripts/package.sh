#!/usr/bin/env bash
# Builds the Debian package from a configured build tree (default: the dev tree, whose -O2
# programs cpack strips), checks it with lintian, and runs the programs from the unpacked
# package. The package is never installed into this machine.
#
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
build=${1:-build/dev}

# Man pages and the changelog carry the commit's date, so a commit packs to the same files.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

rm -rf "$build/packages"
# cpack builds the whole tree first (a no-op after the test build), installs it into a staging
# tree (which generates the man pages and completions) and strips the programs.
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
debs=("$build"/packages/orvel_*.deb)
deb=${debs[0]}
echo "package: built $deb"

# Errors fail the stage; warnings are shown (there are none today).
lintian --fail-on error "$deb"
echo "package: lintian reports no errors"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"

version=$(sed -n 's/^project(orvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
got=$("$tmp/usr/bin/orvel" version)
case "$got" in
  "orvel $version "*) ;;
  *) echo "package: orvel version printed '$got', want $version" >&2; exit 1 ;;
esac
help=$("$tmp/usr/bin/orvel-relay" --help)
grep -q '^Usage: .*orvel-relay' <<<"$help" ||
  { echo "package: orvel-relay --help printed no usage" >&2; exit 1; }

expected=(
  usr/bin/orvel usr/bin/orvel-relay
  usr/share/man/man1/orvel.1.gz usr/share/man/man1/orvel-relay.1.gz
  usr/share/bash-completion/completions/orvel usr/share/zsh/vendor-completions/_orvel
  usr/share/fish/vendor_completions.d/orvel.fish
  usr/lib/systemd/user/orvel.service lib/systemd/system/orvel-relay.service
  etc/default/orvel-relay usr/share/doc/orvel/copyright usr/share/doc/orvel/changelog.gz
)
# The desktop program is in the package whenever the tree built it (Qt 6 WebEngine found).
if [ -x "$build/apps/orvel-desktop/orvel-desktop" ]; then
  expected+=(usr/bin/orvel-desktop usr/share/applications/orvel-desktop.desktop
    usr/share/icons/hicolor/scalable/apps/orvel-desktop.svg)
fi
for f in "${expected[@]}"; do
  [ -s "$tmp/$f" ] || { echo "package: $f missing or empty" >&2; exit 1; }
done
for program in "$tmp"/usr/bin/*; do
  file -b "$program" | grep -q ', stripped' ||
    { echo "package: $(basename "$program") is not stripped" >&2; exit 1; }
done

# The units as systemd reads them, with the programs where this check unpacked them (the
# relay's user does not exist here, which systemd-analyze does not check).
if command -v systemd-analyze >/dev/null; then
  units="$tmp/units"
  mkdir -p "$units"
  for unit in usr/lib/systemd/user/orvel.service lib/systemd/system/orvel-relay.service; do
    sed "s|/usr/bin/|$tmp/usr/bin/|" "$tmp/$unit" >"$units/$(basename "$unit")"
  done
  # Documentation=man:... is checked by running man: on the unpacked pages.
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$tmp} MANPATH="$tmp/usr/share/man"
  systemd-analyze verify --user "$units/orvel.service"
  systemd-analyze verify "$units/orvel-relay.service"
fi

# The maintainer scripts for real: as root, in a mount namespace of their own where /etc is a
# copy and /var/lib and /var/log are empty, so adduser creates the relay's user there and never
# on this machine. Install, upgrade, remove (the data stays) and purge (it goes).
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  dpkg-deb -e "$deb" "$tmp/control"
  unshare -m --propagation private bash -euc '
    tmp=$1 control=$1/control
    cp -a /etc "$tmp/etc"
    mount --bind "$tmp/etc" /etc
    mount -t tmpfs tmpfs /var/lib
    mount -t tmpfs tmpfs /var/log
    touch /etc/.orvel-package-check
    [ -e "$tmp/etc/.orvel-package-check" ]  # /etc is the copy: safe to add users
    "$control/postinst" configure
    getent passwd orvel-relay | grep -q ":/var/lib/orvel-relay:"
    [ "$(stat -c "%U:%G %a" /var/lib/orvel-relay)" = "orvel-relay:orvel-relay 700" ]
    "$control/postinst" configure 0.0.1
    "$control/prerm" remove
    "$control/postrm" remove
    [ -d /var/lib/orvel-relay ]
    "$control/postrm" purge
    [ ! -e /var/lib/orvel-relay ]
  ' _ "$tmp" || { echo "package: the maintainer scripts failed" >&2; exit 1; }
  echo "package: postinst, prerm and postrm run (in a private mount namespace)"
else
  echo "package: maintainer scripts not run (needs root and mount namespaces)"
fi
echo "package: $(basename "$deb") unpacks and runs"
