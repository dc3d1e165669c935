#!/usr/bin/env bash
# Installs what the Windows build, its installer and its Wine tests need, when
# missing, all from Debian: the mingw-w64 cross compiler (posix threads
# flavour: the logic uses std::thread), zlib for mingw, the tools that unpack
# and patch source packages, NSIS, and Wine with its 32-bit half. Adds a
# deb-src entry for the archive the machine already uses, so that
# scripts/windows-deps.sh can fetch cpprest's and libzip's sources.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev dpkg-dev patch xz-utils nsis wine wine32:i386)
sources_file=/etc/apt/sources.list.d/kestrane-deb-src.sources

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_sources=
apt-cache showsrc cpprest 2>/dev/null | grep -q '^Version:' || need_sources=1
[ ${#missing[@]} -eq 0 ] && [ -z "$need_sources" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "windows-bootstrap: missing ${missing[*]}${need_sources:+ and the source packages}; run as root:" >&2
  echo "  bash $0" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
if [ -n "$need_sources" ]; then
  # The same mirror and release as the binary packages; main alone.
  . /etc/os-release
  mirror=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $2 }' |
    grep -i debian | grep -v security | head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  echo "windows-bootstrap: adding deb-src ${mirror:=http://deb.debian.org/debian} $VERSION_CODENAME"
  cat >"$sources_file" <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $VERSION_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-bootstrap: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
