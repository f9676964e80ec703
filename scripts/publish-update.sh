#!/usr/bin/env bash
# Publishes a build of orvel into an update-site directory (as `orvel-relay --update-dir DIR`
# serves it) and signs it:
#   DIR/v<VERSION>/orvel-linux-<ARCH>       the build
#   DIR/v<VERSION>/orvel-linux-<ARCH>.sig   Ed25519 signature (64 raw bytes) of the statement
#                                           "orvel-update-v1\n<VERSION>\n<asset>\n<sha-256 hex>\n"
#   DIR/latest/version.txt                  VERSION, replaced last (skipped with --no-latest)
#
# Usage: scripts/publish-update.sh [--arch amd64|arm64] [--no-latest] DIR BINARY KEY [VERSION]
#   KEY      the release's Ed25519 private key (PEM); its public half must be the one the
#            programs were built with (CMake setting ORVEL_UPDATE_PUBLIC_KEY)
#   VERSION  default: what `BINARY version` prints (the build must run here)
# Files are written under temporary names and renamed, so a client never reads half a file, and
# the latest version is announced only once its build and signature are in place.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

arch=""
announce=1
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:-}"; shift 2 ;;
    --no-latest) announce=0; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 3 ] || [ $# -eq 4 ] || usage
dir="$1" binary="$2" key="$3" version="${4:-}"

[ -f "$binary" ] || { echo "no build at $binary" >&2; exit 1; }
[ -f "$key" ] || { echo "no private key at $key" >&2; exit 1; }
if [ -z "$version" ]; then
  # "orvel 0.18.1 (abcdef12)"
  version=$("$binary" version | awk '{print $2; exit}')
fi
if ! [[ "$version" =~ ^[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}$ ]]; then
  echo "not a version: '$version'" >&2
  exit 1
fi
if [ -z "$arch" ]; then
  case "$(uname -m)" in
    x86_64) arch=amd64 ;;
    aarch64|arm64) arch=arm64 ;;
    *) echo "unknown processor $(uname -m): give --arch" >&2; exit 1 ;;
  esac
fi
case "$arch" in amd64|arm64) ;; *) echo "unsupported --arch $arch" >&2; exit 1 ;; esac

asset="orvel-linux-$arch"
release="$dir/v$version"
mkdir -p "$release" "$dir/latest"
tmp=$(mktemp -d "$release/.publish-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cp "$binary" "$tmp/$asset"
chmod 0644 "$tmp/$asset"
sha=$(sha256sum "$tmp/$asset" | cut -d' ' -f1)
printf 'orvel-update-v1\n%s\n%s\n%s\n' "$version" "$asset" "$sha" >"$tmp/statement"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp/statement" -out "$tmp/$asset.sig"
# A key of the wrong kind signs something else or fails; check the result before publishing.
openssl pkeyutl -verify -inkey "$key" -rawin -in "$tmp/statement" -sigfile "$tmp/$asset.sig" \
  >/dev/null
chmod 0644 "$tmp/$asset.sig"

mv -f "$tmp/$asset" "$release/$asset"
mv -f "$tmp/$asset.sig" "$release/$asset.sig"
if [ "$announce" = 1 ]; then
  printf '%s\n' "$version" >"$tmp/version.txt"
  chmod 0644 "$tmp/version.txt"
  mv -f "$tmp/version.txt" "$dir/latest/version.txt"
fi
echo "published $asset $version in $release"
