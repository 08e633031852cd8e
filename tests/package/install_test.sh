#!/usr/bin/env bash
# The release package as a Windows user meets it: tools/package.sh makes the zip from the two
# built trees, and install.cmd and uninstall.cmd from the unpacked zip are run by Wine's cmd.
#
#   install_test.sh NAME=VALUE...
#
# Values (ctest passes them): QZ_I686_BUILD_DIR, QZ_X86_64_BUILD_DIR (built trees), QZ_WORK (a
# scratch folder). WINEPREFIX (a win64 prefix) and QZ_WINE (its loader, wine64) come from ctest.
# A win32 prefix of its own, made in QZ_WORK, stands for 32-bit Windows.
#
# What Wine cannot show: its "net session" succeeds for everyone, so the scripts' elevation
# through PowerShell is never taken here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    *) echo "install_test: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_WINE:?}" "${QZ_WORK:?}" "${QZ_I686_BUILD_DIR:?}" "${QZ_X86_64_BUILD_DIR:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} LC_ALL=C.UTF-8
readonly clsid='{3BC04284-8A92-4527-9FC1-377B236E9233}'
readonly entry="HKCR\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid"
# A folder name with spaces and parentheses, as under "Program Files (x86)": the scripts must quote.
readonly folder='C:\Lingavox (test) Subtitles'
work=$QZ_WORK
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

# Runs Wine's programs with the loader of the prefix in use (wine64 for win64, wine for win32).
loader=$QZ_WINE
wn() { timeout -k 5 120 "$loader" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# `run_cmd CMD SCRIPT`: cmd.exe CMD runs the unpacked SCRIPT; its output goes to $work/out.log and
# its exit code is returned. `call` keeps cmd /c from stripping the quotes of the path.
run_cmd() {
  local rc=0
  timeout -k 5 120 "$loader" "$1" /c call "$folder\\$2" </dev/null 2>/dev/null | tr -d '\r' \
    >"$work/out.log" || rc=$?
  sed 's/^/    /' "$work/out.log"
  return "$rc"
}
# InprocServer32's path in one registry view ("" for the prefix's own), or nothing.
server_path() {
  wn reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve $1 |
    sed -n 's/^ *(Default) *REG_SZ *//p'
}
filed() { wn reg query "$entry" /v FriendlyName $1 | grep -q 'Lingavox Subtitles'; }
expect_installed() {  # VIEW DLL-FOLDER
  [ "$(server_path "$1")" = "$folder\\$2\\QZCapture.dll" ] ||
    fail "view ${1:-default}: InprocServer32 is '$(server_path "$1")', not the package's $2 DLL"
  filed "$1" || fail "view ${1:-default}: no category entry"
}
expect_removed() {  # VIEW
  [ -z "$(server_path "$1")" ] || fail "view ${1:-default}: the server key stayed"
  if filed "$1"; then fail "view ${1:-default}: the category entry stayed"; fi
}
unpack() {
  local dir
  dir=$(winepath -u "$folder")
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -E chdir "$dir" cmake -E tar xf "$zip"
}

step "tools/package.sh makes the zip and its SHA-256 file"
QZ_DIST=$work/dist "$repo/tools/package.sh" --no-build >"$work/package.log" ||
  { cat "$work/package.log"; fail "tools/package.sh failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$QZ_X86_64_BUILD_DIR/CMakeCache.txt")
zip=$work/dist/QZCapture-$version-win.zip
[ -f "$zip" ] || fail "no $zip"
(cd "$work/dist" && sha256sum -c --quiet "QZCapture-$version-win.zip.sha256") ||
  fail "the SHA-256 file does not match the zip"
listing=$(cmake -E chdir "$work" cmake -E tar tf "$zip" | sort | tr '\n' ' ')
[ "$listing" = "LICENSE.txt README.txt install.cmd uninstall.cmd x64/QZCapture.dll x86/QZCapture.dll " ] ||
  fail "the zip holds: $listing"
unpack
grep -q $'\r$' "$(winepath -u "$folder")/install.cmd" || fail "install.cmd has no CRLF line ends"

step "64-bit Windows, 64-bit cmd: install registers both DLLs, each into its own view"
run_cmd cmd install.cmd || fail "install.cmd answered $?"
expect_installed /reg:32 x86
expect_installed /reg:64 x64
step "uninstall removes both; a second uninstall finds nothing to do and succeeds"
run_cmd cmd uninstall.cmd || fail "uninstall.cmd answered $?"
expect_removed /reg:32
expect_removed /reg:64
run_cmd cmd uninstall.cmd || fail "the second uninstall.cmd answered $?"
grep -q 'not registered' "$work/out.log" || fail "the second uninstall did not say so"

# A 32-bit cmd.exe sees SysWOW64 as System32: the 64-bit regsvr32 is reached through Sysnative.
step "64-bit Windows, 32-bit cmd: the same"
run_cmd 'C:\windows\syswow64\cmd.exe' install.cmd || fail "install.cmd answered $?"
expect_installed /reg:32 x86
expect_installed /reg:64 x64
run_cmd 'C:\windows\syswow64\cmd.exe' uninstall.cmd || fail "uninstall.cmd answered $?"
expect_removed /reg:32
expect_removed /reg:64

step "a DLL that cannot register stops install with a message and a failure code"
printf 'not a DLL' >"$(winepath -u "$folder")/x64/QZCapture.dll"
if run_cmd cmd install.cmd; then fail "install.cmd succeeded with a broken 64-bit DLL"; fi
grep -q 'registering the 64-bit camera failed' "$work/out.log" || fail "no message for the failed step"
step "uninstall removes the part that was registered"
if run_cmd cmd uninstall.cmd; then :; fi
expect_removed /reg:32
step "a missing DLL stops install before anything is registered"
rm "$(winepath -u "$folder")/x64/QZCapture.dll"
if run_cmd cmd install.cmd; then fail "install.cmd succeeded without the 64-bit DLL"; fi
grep -q 'missing' "$work/out.log" || fail "no message for the missing DLL"
expect_removed /reg:32
rm -rf "$(winepath -u "$folder")"

step "32-bit Windows (a win32 prefix): install registers the 32-bit DLL only"
export WINEPREFIX=$work/win32prefix WINEARCH=win32
loader=wine
QZ_WINE=wine "$repo/tools/wine-prefix.sh" up
trap 'WINEPREFIX=$work/win32prefix "$repo/tools/wine-prefix.sh" down' EXIT
unpack
run_cmd cmd install.cmd || fail "install.cmd answered $?"
grep -q '32-bit Windows' "$work/out.log" || fail "install did not say it left out the 64-bit DLL"
expect_installed "" x86
run_cmd cmd uninstall.cmd || fail "uninstall.cmd answered $?"
expect_removed ""
echo "PASS"
