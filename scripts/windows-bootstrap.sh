#!/usr/bin/env bash
# Installs what the Windows build and its smoke test need, when missing: the
# mingw-w64 cross compiler (posix threads flavour: the logic uses std::thread)
# and Wine with its 32-bit half, all from Debian.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix wine wine32:i386)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "windows-bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "windows-bootstrap: missing packages and not root; run as root:" >&2
  echo "  dpkg --add-architecture i386 && apt-get update && apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
