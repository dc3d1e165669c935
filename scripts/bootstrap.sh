#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   bash scripts/bootstrap.sh          everything: the build and every test
#   bash scripts/bootstrap.sh build    what configuring and building need, no more
#                                      (the demo's set: no browser, database, brokers)
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libzip-dev libcurl4-openssl-dev libcpprest-dev libssl-dev
  libsystemd-dev libboost-dev libboost-system-dev liblo-dev libmosquitto-dev
)

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libzip-dev libcurl4-openssl-dev python3 openssl
  libcpprest-dev libssl-dev postgresql util-linux
  clang libclang-rt-14-dev
  libsystemd-dev dbus-daemon python3-bleak systemd
  tmux
  libboost-dev libboost-system-dev chromium
  liblo-dev liblo-tools pyliblo-utils puredata-core
  libmosquitto-dev mosquitto mosquitto-clients iproute2
  nodejs mono-devel nunit-console libnunit-cil-dev
  bluez debhelper dpkg-dev fakeroot lintian
)

case "${1:-all}" in
  all) ;;
  build) packages=("${build_packages[@]}") ;;
  *) echo "usage: bootstrap.sh [all|build]" >&2; exit 2 ;;
esac

missing=()
# npm comes with some builds of nodejs; Debian's is a package of its own.
command -v npm >/dev/null || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages and not root; run as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
