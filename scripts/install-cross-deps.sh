#!/usr/bin/env bash
# Installs what a cross build for one ARM architecture needs on Debian 12: the cross compiler,
# the agent's libraries for that architecture (multiarch, beside the machine's own) and
# qemu-user-static to run the result. Idempotent; run as root (or through sudo).
#   scripts/install-cross-deps.sh arm64|armhf
set -euo pipefail
arch=${1:?usage: install-cross-deps.sh arm64|armhf}
case "$arch" in
  arm64 | armhf) ;;
  *) echo "unknown architecture $arch (arm64 or armhf)" >&2; exit 2 ;;
esac

# yaml-cpp's headers package cannot sit beside the build machine's own for another
# architecture (it is not multiarch): the headers are the same, so only the target's runtime
# library comes (CMakeLists.txt links it by its soname).
packages=(crossbuild-essential-"$arch" qemu-user-static binfmt-support "libyaml-cpp0.7:$arch")
for lib in libssl-dev zlib1g-dev uuid-dev libc-ares-dev libzip-dev libsqlite3-dev \
  libmosquitto-dev librabbitmq-dev libcpp-httplib-dev libqrencode-dev libpng-dev libgtest-dev libgmock-dev; do
  packages+=("$lib:$arch")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
