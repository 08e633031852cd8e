#!/usr/bin/env bash
# Makes the release package for Windows users: dist/QZCapture-<version>-win.zip with
#   x86/QZCapture.dll  x64/QZCapture.dll  install.cmd  uninstall.cmd  README.txt  LICENSE.txt
# and dist/QZCapture-<version>-win.zip.sha256 beside it (sha256sum's format). The version is the
# top-level project version, the one the DLLs' version resources carry; the script checks that
# both DLLs carry it and are of the bitness their folder says.
#
#   tools/package.sh [--no-build]
#
# Without --no-build it first builds the camera in both Windows trees (the mingw-i686 and
# mingw-x86_64 presets). Environment: QZ_I686_BUILD_DIR and QZ_X86_64_BUILD_DIR (default
# build/i686 and build/x86_64), QZ_DIST (default dist/).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=1
case ${1:-} in
  --no-build) build=0 ;;
  "") ;;
  *) echo "usage: tools/package.sh [--no-build]" >&2; exit 2 ;;
esac
abs() { case $1 in /*) echo "$1" ;; *) echo "$repo/$1" ;; esac; }
tree32=$(abs "${QZ_I686_BUILD_DIR:-build/i686}")
tree64=$(abs "${QZ_X86_64_BUILD_DIR:-build/x86_64}")
dist=$(abs "${QZ_DIST:-dist}")

fail() { echo "package: $*" >&2; exit 1; }

if [ "$build" = 1 ]; then
  tools/bootstrap.sh
  for preset in mingw-i686 mingw-x86_64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target QZCapture
  done
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree32/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || fail "$tree32 is not a configured build tree"
[ "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree64/CMakeCache.txt" 2>/dev/null)" = "$version" ] ||
  fail "$tree64 is not a configured build tree of version $version"

# The machine field of a PE image's file header.
pe_machine() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' '
}
check_dll() {
  local dll=$1 machine=$2
  [ -f "$dll" ] || fail "$dll is missing; build it first (or run without --no-build)"
  [ "$(pe_machine "$dll")" = "$machine" ] || fail "$dll is not the expected bitness"
  # The version resource's strings are UTF-16; FileVersion must be this version.
  strings -el "$dll" | grep -A1 -x FileVersion | grep -qx "$version.0" ||
    fail "$dll does not carry version $version.0"
}
dll32=$tree32/server/QZCapture.dll
dll64=$tree64/server/QZCapture.dll
check_dll "$dll32" 014c
check_dll "$dll64" 8664

name=QZCapture-$version-win
mkdir -p "$dist"
stage=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x86" "$stage/x64"
# The trees build with debug information; users get the same code without it.
i686-w64-mingw32-strip --strip-debug -o "$stage/x86/QZCapture.dll" "$dll32"
x86_64-w64-mingw32-strip --strip-debug -o "$stage/x64/QZCapture.dll" "$dll64"
# cmd.exe wants CRLF (labels and goto misbehave without); Notepad is happier with it too.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf packaging/install.cmd "$stage/install.cmd"
crlf packaging/uninstall.cmd "$stage/uninstall.cmd"
crlf packaging/README.txt "$stage/README.txt"
crlf LICENSE.txt "$stage/LICENSE.txt"

zip=$dist/$name.zip
rm -f "$zip" "$zip.sha256"
(cd "$stage" && cmake -E tar cf "$zip.part" --format=zip \
  x86/QZCapture.dll x64/QZCapture.dll install.cmd uninstall.cmd README.txt LICENSE.txt)
mv "$zip.part" "$zip"
(cd "$dist" && sha256sum "$name.zip" >"$name.zip.sha256")
echo "$zip"
echo "$zip.sha256"
