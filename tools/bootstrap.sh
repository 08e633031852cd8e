#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; does nothing when all is there.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 cmake ninja-build \
         googletest libgtest-dev libbenchmark-dev libswscale-dev libyuv-dev g++ clang-format clang-tidy git \
         clang libclang-rt-14-dev; do
  have_pkg "$p" || need+=("$p")
done
# npm may come with a Node.js that is not Debian's; Debian's npm package would fight it.
command -v npm >/dev/null 2>&1 || need+=(npm)
[ ${#need[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
