#!/usr/bin/env bash
# The installers as Windows Installer runs them, under Wine's msiexec in the tree's own prefix:
#
#   msi_test.sh x64|x86 NAME=VALUE...
#
# x64: the 64-bit package in the 64-bit tree's win64 prefix (both registry views); x86: the 32-bit
# package in the 32-bit tree's win32 prefix. Values (ctest passes them): QZ_I686_BUILD_DIR (and
# for x64 QZ_X86_64_BUILD_DIR), QZ_WORK (a scratch folder), QZ_FFMPEG_DIR (ffmpeg of the
# package's bitness, fetched on first use; for x64 also QZ_PEER_FFMPEG_DIR, the 32-bit one).
# WINEPREFIX and QZ_WINE (its loader) come from ctest.
#
# Each package of the test is made by tools/package.sh from the built trees: the release, an older
# release, the same release rebuilt, and one with a step that fails. The test removes whatever
# it installed on the way out.
#
# What Wine cannot show: Windows' own msiexec (its repair /f, its elevation prompt, the Apps list
# in Settings), SmartScreen's and antivirus' view of the files, and a real client application.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
arch=${1:?usage: msi_test.sh x64|x86 NAME=VALUE...}
shift
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    *) echo "msi_test: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_WORK:?}" "${QZ_I686_BUILD_DIR:?}" "${QZ_FFMPEG_DIR:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} LC_ALL=C.UTF-8
. "$repo/tools/wine-loader.sh"
wine_loader_first "$QZ_WORK" "${QZ_WINE:-wine}"
work=$QZ_WORK/$arch
rm -rf "$work"
mkdir -p "$work"
readonly camera="Lingavox Subtitles"
readonly uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }
w() { timeout -k 5 120 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }

case $arch in
  x64)
    : "${QZ_X86_64_BUILD_DIR:?}" "${QZ_PEER_FFMPEG_DIR:?}"
    views=(64 32)
    ffmpeg_arch=x86_64
    files=("C:\\Program Files\\$camera\\QZCapture.dll" "C:\\Program Files\\$camera\\qzfeed.exe"
           "C:\\Program Files\\$camera\\README.txt" "C:\\Program Files (x86)\\$camera\\QZCapture.dll")
    folders=("C:\\Program Files\\$camera" "C:\\Program Files (x86)\\$camera")
    feed="C:\\Program Files\\$camera\\qzfeed.exe"
    arp_views=(/reg:64 /reg:32)
    other_view=(/reg:32)
    ;;
  x86)
    views=(32)
    ffmpeg_arch=i686
    files=("C:\\Program Files\\$camera\\QZCapture.dll" "C:\\Program Files\\$camera\\qzfeed.exe"
           "C:\\Program Files\\$camera\\README.txt")
    folders=("C:\\Program Files\\$camera")
    feed="C:\\Program Files\\$camera\\qzfeed.exe"
    arp_views=("")
    other_view=()
    ;;
  *) fail "unknown package $arch" ;;
esac
# qzcam goes into the package once the trees build it.
if [ -f "$QZ_I686_BUILD_DIR/tools/qzcam/qzcam.exe" ]; then
  files+=("C:\\Program Files\\$camera\\qzcam.exe")
  [ "$arch" = x86 ] || files+=("C:\\Program Files (x86)\\$camera\\qzcam.exe")
fi
# qzregdump of each view's bitness: a 32-bit program sees the 32-bit view.
dumper() {
  if [ "$1" = 64 ]; then echo "$QZ_X86_64_BUILD_DIR/tools/regdump/qzregdump.exe"
  else echo "$QZ_I686_BUILD_DIR/tools/regdump/qzregdump.exe"; fi
}
# What is registered in one view now, as qzregdump prints it.
registered() { w "$(dumper "$1")" show; }
unix_path() { winepath -u "$1" 2>/dev/null; }

# `package NAME [VAR=VALUE...]`: tools/package.sh makes this arch's installer into $work/NAME;
# prints its path.
package() {
  local name=$1
  shift
  local log=$work/package-$name.log
  env QZ_DIST="$work/$name" QZ_PACKAGES="$arch" QZ_I686_BUILD_DIR="$QZ_I686_BUILD_DIR" \
    QZ_X86_64_BUILD_DIR="${QZ_X86_64_BUILD_DIR:-}" "$@" "$repo/tools/package.sh" --no-build >"$log" 2>&1 ||
    { cat "$log" >&2; fail "tools/package.sh ($name) failed"; }
  ls "$work/$name"/QZCapture-*-"$arch".msi
}
# `msiexec ARGS...`: Windows Installer's exit code, which Wine hands on modulo 256.
msiexec() {
  local rc=0
  timeout -k 5 180 wine msiexec "$@" /qn </dev/null >/dev/null 2>&1 || rc=$?
  return "$rc"
}
win() { printf 'Z:%s' "$1" | tr / '\\'; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
# The Apps entries of the camera: one line "ProductCode version" each. A 32-bit package's entry
# lives in the 32-bit view, so on 64-bit Windows both views are searched.
apps_entries() {
  local key view
  for view in "${arp_views[@]}"; do
    for key in $(w reg query "$uninstall_key" $view | grep -o '{[0-9A-F-]*}$'); do
      if w reg query "$uninstall_key\\$key" /v DisplayName $view | grep -q "REG_SZ *$camera\$"; then
        echo "$key $(w reg query "$uninstall_key\\$key" /v DisplayVersion $view | sed -n 's/.*REG_SZ *//p')"
      fi
    done
  done
}
expect_files() {
  local f
  for f in "${files[@]}"; do [ -f "$(unix_path "$f")" ] || fail "$f is missing"; done
}
# The registration of every view as the installer wrote it, against $work/expected-VIEW.txt.
expect_registration() {
  local v
  for v in "${views[@]}"; do
    registered "$v" >"$work/now-$v.txt"
    diff -u "$work/expected-$v.txt" "$work/now-$v.txt" >&2 ||
      fail "$1: the $v-bit view differs from what DllRegisterServer writes"
  done
}
expect_nothing_left() {
  local v f
  for v in "${views[@]}"; do
    [ -z "$(registered "$v")" ] || { registered "$v" >&2; fail "$1: keys of ours stayed in the $v-bit view"; }
  done
  for f in "${folders[@]}"; do [ ! -e "$(unix_path "$f")" ] || fail "$1: $f stayed"; done
  [ -z "$(apps_entries)" ] || fail "$1: an Apps entry stayed: $(apps_entries)"
}

cleanup() {
  local msi
  for msi in "$work"/*/QZCapture-*.msi; do
    [ -f "$msi" ] && msiexec /x "$(win "$msi")" || true
  done
}
trap cleanup EXIT

step "tools/package.sh makes the release, an older release, the release rebuilt and a failing one"
# The x64 test makes the x86 package too: on 64-bit Windows each replaces the other.
release=$(package release QZ_PACKAGES="$([ "$arch" = x64 ] && echo "x64 x86" || echo x86)")
older=$(package older QZ_MSI_VERSION=0.9.0)
rebuilt=$(package rebuilt)
failing=$(package failing QZ_MSI_FAILING_STEP=1)
[ "$(product_code "$release")" != "$(product_code "$rebuilt")" ] || fail "a rebuild kept the product code"
# wixl 0.101 exits 0 after dropping what it does not know, with a warning: the build must stop.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "(wixl:1): GLib-GObject-CRITICAL **: no property named '"'"'Platform'"'"'" >&2\nexec %s "$@"\n' \
  "$(command -v wixl)" >"$work/bin/wixl"
chmod +x "$work/bin/wixl"
if PATH=$work/bin:$PATH QZ_DIST=$work/warned QZ_PACKAGES=$arch "$repo/tools/package.sh" --no-build \
    >"$work/warned.log" 2>&1; then
  fail "tools/package.sh went on after a warning of wixl's"
fi
grep -q 'wixl left something out' "$work/warned.log" || { cat "$work/warned.log"; fail "no message for it"; }
[ -z "$(ls "$work/warned" | grep msi)" ] || fail "a package was left after wixl's warning: $(ls "$work/warned")"

step "a clean start"
# A run that was killed may have left a product behind, under a product code of its own: the
# release upgrades over whatever version it was, and then goes.
if [ -n "$(apps_entries)" ]; then
  msiexec /i "$(win "$release")" || true
  msiexec /x "$(win "$release")" || true
fi
expect_nothing_left "before the test"

step "a failing step rolls everything back"
rc=0
msiexec /i "$(win "$failing")" || rc=$?
echo "    msiexec answered $rc"
# Windows answers ERROR_INSTALL_FAILURE (1603, 67 modulo 256) for a failed custom action; Wine 8
# answers ERROR_FUNCTION_FAILED (1627, 91). Either is a failure that the caller sees.
[ "$rc" = 67 ] || [ "$rc" = 91 ] || fail "the failing package answered $rc, not 67 (1603) or 91 (1627)"
expect_nothing_left "after the rollback"

step "silent install: files, the registration in each view, one Apps entry"
msiexec /i "$(win "$release")" || fail "install answered $?"
expect_files
[ "$(apps_entries)" = "$(product_code "$release") $(msiinfo export "$release" Property |
  tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')" ] || fail "Apps entries: $(apps_entries)"
echo "    packaging refuses to touch a registration that is there (here: the installed one)"
if QZ_DIST=$work/busy QZ_PACKAGES=$arch "$repo/tools/package.sh" --no-build >"$work/busy.log" 2>&1; then
  fail "tools/package.sh went over the installed registration"
fi
grep -q 'registered already' "$work/busy.log" || { cat "$work/busy.log"; fail "no message for it"; }

# What each view holds now must be what the installed DLL's own DllRegisterServer writes there.
for v in "${views[@]}"; do
  registered "$v" >"$work/expected-$v.txt"
  [ -s "$work/expected-$v.txt" ] || fail "nothing registered in the $v-bit view"
done
for v in "${views[@]}"; do
  dll="C:\\Program Files\\$camera\\QZCapture.dll"
  [ "$arch:$v" != x64:32 ] || dll="C:\\Program Files (x86)\\$camera\\QZCapture.dll"
  w "$(dumper "$v")" replace "$dll" >"$work/self-$v.txt" || fail "qzregdump replace $dll failed"
  diff -u "$work/self-$v.txt" "$work/expected-$v.txt" >&2 ||
    fail "the $v-bit view differs from what $dll registers itself"
done
echo "    each view holds exactly what DllRegisterServer writes ($(wc -l <"$work/expected-${views[0]}.txt") values)"

step "repair puts back what went missing (here: all keys, then a file and a key)"
# qzregdump's own unregistration above removed the keys.
[ -z "$(registered "${views[0]}")" ] || fail "the keys are still there"
msiexec /i "$(win "$release")" REINSTALL=ALL REINSTALLMODE=vomus || fail "repair answered $?"
expect_registration "repair"
rm "$(unix_path "${files[0]}")"
# In the x64 package the key of the other view than the deleted file's.
w reg delete "HKCR\\CLSID\\{3BC04284-8A92-4527-9FC1-377B236E9233}\\InprocServer32" /f \
  "${other_view[@]}" >/dev/null || fail "could not delete a key"
msiexec /i "$(win "$release")" REINSTALL=ALL REINSTALLMODE=vomus || fail "repair answered $?"
expect_files
expect_registration "second repair"

step "ffmpeg lists the installed camera and streams the installed qzfeed's pictures"
ffmpeg=$("$repo/tools/fetch-ffmpeg.sh" --arch "$ffmpeg_arch" "$QZ_FFMPEG_DIR" >/dev/null &&
  echo "$QZ_FFMPEG_DIR/ffmpeg.exe") || fail "could not fetch ffmpeg"
# ffmpeg lists the devices on its standard error.
# ffmpeg lists the devices on its standard error, and fails for want of the input "dummy".
list() {
  local out
  out=$(timeout -k 5 120 wine "$1" -hide_banner -list_devices true -f dshow -i dummy </dev/null 2>&1 || true)
  grep -qF "\"$camera\"" <<<"$out"
}
list "$ffmpeg" || fail "ffmpeg does not list \"$camera\""
if [ "$arch" = x64 ]; then
  ffmpeg32=$("$repo/tools/fetch-ffmpeg.sh" --arch i686 "$QZ_PEER_FFMPEG_DIR" >/dev/null &&
    echo "$QZ_PEER_FFMPEG_DIR/ffmpeg.exe") || fail "could not fetch the 32-bit ffmpeg"
  list "$ffmpeg32" || fail "the 32-bit ffmpeg does not list \"$camera\""
fi
timeout -k 5 60 wine "$feed" pattern --size 640x480 --duration 40 --quiet </dev/null >"$work/feed.log" 2>&1 &
feed_pid=$!
sleep 2
raw=$work/capture.raw
rc=0
timeout -k 5 120 wine "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M -video_size 640x480 \
  -i video="$camera" -frames:v 6 -f rawvideo -pix_fmt bgr24 -y "$(win "$raw")" \
  </dev/null >"$work/ffmpeg.log" 2>&1 || rc=$?
kill "$feed_pid" 2>/dev/null || true
wait "$feed_pid" 2>/dev/null || true
[ "$rc" = 0 ] || { tr '\r' '\n' <"$work/ffmpeg.log" | tail -n 20; fail "ffmpeg answered $rc"; }
[ "$(stat -c %s "$raw")" = $((6 * 640 * 480 * 3)) ] || fail "ffmpeg did not capture six 640x480 frames"
# The last frame shows the test card, not the camera's black.
[ "$(tail -c $((640 * 480 * 3)) "$raw" | tr -d '\0' | wc -c)" -gt 10000 ] ||
  fail "the last captured frame is black: qzfeed's pictures did not arrive"

step "upgrade from an older release: one registration, one Apps entry"
msiexec /x "$(win "$release")" || fail "uninstall answered $?"
msiexec /i "$(win "$older")" || fail "installing the older release answered $?"
[ "$(apps_entries)" = "$(product_code "$older") 0.9.0" ] || fail "Apps entries: $(apps_entries)"
msiexec /i "$(win "$release")" || fail "the upgrade answered $?"
[ "$(apps_entries | wc -l)" = 1 ] || fail "Apps entries after the upgrade: $(apps_entries)"
[ "$(apps_entries)" = "$(product_code "$release") 1.0.0" ] || fail "Apps entries: $(apps_entries)"
expect_files
expect_registration "upgrade"
step "the older release is refused once the newer one is installed"
rc=0
msiexec /i "$(win "$older")" || rc=$?
[ "$rc" = 67 ] || fail "installing the older release over the newer answered $rc, not 67 (1603)"
[ "$(apps_entries)" = "$(product_code "$release") 1.0.0" ] || fail "Apps entries: $(apps_entries)"

step "the same release rebuilt replaces the installed one instead of installing beside it"
msiexec /i "$(win "$rebuilt")" || fail "installing the rebuilt package answered $?"
[ "$(apps_entries)" = "$(product_code "$rebuilt") 1.0.0" ] || fail "Apps entries: $(apps_entries)"
expect_files
expect_registration "rebuilt"

step "uninstall leaves no file, no key of ours and no Apps entry"
msiexec /x "$(win "$rebuilt")" || fail "uninstall answered $?"
expect_nothing_left "after uninstall"

# The Windows 11 virtual camera: an optional feature of the x64 package (Wine reports a Windows 10
# build, so its actions are skipped there by their condition; a test-only package that asks for
# build 0 shows them run).
readonly run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run' relay_value="$camera relay"
run_entry() { w reg query "$run_key" /v "$relay_value" /reg:64 | sed -n 's/^ *'"$relay_value"' *REG_SZ *//p'; }
# `traced LOG ARGS...`: msiexec with Windows Installer's trace in LOG, which names every custom
# action it runs and the command line of each process it starts.
traced() {
  local log=$1 rc=0
  shift
  WINEDEBUG=+msi timeout -k 5 180 wine msiexec "$@" /qn </dev/null >/dev/null 2>"$log" || rc=$?
  return "$rc"
}
# Whether a trace shows qzcam started with `mf VERB --all-users`.
ran() { grep -q "HANDLE_CustomType18 exe .*qzcam\.exe.* arg L\"mf $2 --all-users\"" "$1"; }
expect_no_run_entry() { [ -z "$(run_entry)" ] || fail "$1: the relay's Run entry is there: $(run_entry)"; }
if [ "$arch" = x64 ]; then
  step "the virtual camera feature: optional, its actions deferred, not impersonated, for Windows 11 only"
  features=$(msiinfo export "$release" Feature | tr -d '\r')
  printf '%s\n' "$features" | awk -F'\t' '$1 == "VirtualCamera" && $2 == "Camera" && $6 == 1000 { ok = 1 } END { exit !ok }' ||
    { printf '%s\n' "$features"; fail "VirtualCamera is not an optional child of Camera"; }
  feature_components=$(msiinfo export "$release" FeatureComponents | tr -d '\r')
  printf '%s\n' "$feature_components" | grep -qx $'VirtualCamera\trelay_run' ||
    fail "the Run entry's component is not the feature's"
  # ADDLOCAL=VirtualCamera alone must bring the camera: the feature holds Camera's components too.
  [ "$(printf '%s\n' "$feature_components" | awk -F'\t' '$1 == "Camera" { print $2 }')" = \
    "$(printf '%s\n' "$feature_components" | awk -F'\t' '$1 == "VirtualCamera" && $2 != "relay_run" { print $2 }')" ] ||
    fail "VirtualCamera does not hold every component of Camera"
  ! printf '%s\n' "$feature_components" | grep -qx $'Camera\trelay_run' || fail "the Run entry is in the default feature"
  actions=$(msiinfo export "$release" CustomAction | tr -d '\r')
  sequence=$(msiinfo export "$release" InstallExecuteSequence | tr -d '\r')
  # 18 (an installed exe) + 64 (failure ignored) + 1024 (deferred) + 2048 (not impersonated); the
  # install's undo + 256 (rollback).
  for action in "Install install 3154" "Remove remove 3154" "Rollback remove 3410"; do
    set -- $action
    name=VirtualCamera$1 verb=$2
    printf '%s\n' "$actions" | awk -F'\t' -v a="$name" -v t="mf $verb --all-users" -v type="$3" \
      '$1 == a && $2 == type && $3 == "qzcam_x64" && $4 == t { ok = 1 } END { exit !ok }' ||
      { printf '%s\n' "$actions"; fail "$name is not a deferred, not impersonated run of qzcam mf $verb"; }
  done
  seq_of() { printf '%s\n' "$sequence" | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
  printf '%s\n' "$sequence" | grep -qxF $'VirtualCameraInstall\t&VirtualCamera = 3 AND QZ_WINDOWS_BUILD >= 22000\t'"$(seq_of VirtualCameraInstall)" ||
    fail "VirtualCameraInstall's condition: $(printf '%s\n' "$sequence" | grep VirtualCameraInstall)"
  printf '%s\n' "$sequence" | grep -qxF $'VirtualCameraRollback\t&VirtualCamera = 3 AND QZ_WINDOWS_BUILD >= 22000\t'"$(seq_of VirtualCameraRollback)" ||
    fail "VirtualCameraRollback's condition: $(printf '%s\n' "$sequence" | grep VirtualCameraRollback)"
  printf '%s\n' "$sequence" | grep -qxF $'VirtualCameraRemove\t&VirtualCamera = 2 AND !VirtualCamera >= 3 AND QZ_WINDOWS_BUILD >= 22000\t'"$(seq_of VirtualCameraRemove)" ||
    fail "VirtualCameraRemove's condition: $(printf '%s\n' "$sequence" | grep VirtualCameraRemove)"
  # Deferred actions belong between InstallInitialize and InstallFinalize; install after the files
  # and the media source's registration, remove before either goes.
  [ "$(seq_of InstallInitialize)" -lt "$(seq_of VirtualCameraRemove)" ] &&
    [ "$(seq_of VirtualCameraRemove)" -lt "$(seq_of RemoveRegistryValues)" ] &&
    [ "$(seq_of VirtualCameraRemove)" -lt "$(seq_of RemoveFiles)" ] &&
    [ "$(seq_of WriteRegistryValues)" -lt "$(seq_of VirtualCameraInstall)" ] &&
    [ "$(seq_of InstallFiles)" -lt "$(seq_of VirtualCameraInstall)" ] &&
    [ "$(seq_of VirtualCameraInstall)" -lt "$(seq_of InstallFinalize)" ] &&
    [ "$(seq_of VirtualCameraRollback)" = $(($(seq_of VirtualCameraInstall) - 1)) ] &&
    [ "$(seq_of RemoveExistingProducts)" -lt "$(seq_of InstallInitialize)" ] &&
    [ "$(seq_of AppSearch)" -lt "$(seq_of InstallInitialize)" ] ||
    { printf '%s\n' "$sequence"; fail "the virtual camera's actions are out of place"; }
  msiinfo export "$release" AppSearch | tr -d '\r' | grep -qx $'QZ_WINDOWS_BUILD\tWindowsBuildNumber' ||
    fail "no AppSearch reads the Windows build"
  msiinfo export "$release" RegLocator | tr -d '\r' |
    grep -qxF $'WindowsBuildNumber\t2\tSOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\tCurrentBuildNumber\t18' ||
    fail "the Windows build is not read from the 64-bit view's CurrentBuildNumber"
  if [ "$(ls "$work"/release/QZCapture-*-x86.msi >/dev/null && msiinfo export "$work"/release/QZCapture-*-x86.msi Feature | grep -c VirtualCamera)" != 0 ]; then
    fail "the x86 package carries the virtual camera"
  fi

  step "a default install has no Run entry and runs no virtual camera action"
  forced=$(package forced QZ_MSI_VCAM_MIN_BUILD=0)
  traced "$work/default.trace" /i "$(win "$forced")" || fail "install answered $?"
  expect_files
  expect_no_run_entry "a default install"
  ! ran "$work/default.trace" install || fail "a default install ran qzcam mf install"
  traced "$work/default-x.trace" /x "$(win "$forced")" || fail "uninstall answered $?"
  ! ran "$work/default-x.trace" remove || fail "uninstalling a default install ran qzcam mf remove"
  expect_nothing_left "after uninstalling a default install"

  step "ADDLOCAL=VirtualCamera: the camera, the relay's Run entry; Wine's older build skips the actions"
  build=$(w reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentBuildNumber /reg:64 | sed -n 's/.*REG_SZ *//p')
  echo "    Wine reports build $build"
  [ "$build" -lt 22000 ] || fail "this prefix reports Windows 11's build $build: the skip cannot be shown"
  traced "$work/feature.trace" /i "$(win "$release")" ADDLOCAL=VirtualCamera || fail "install answered $?"
  expect_files
  expect_registration "the virtual camera feature"
  [ "$(run_entry)" = "\"C:\\Program Files\\$camera\\qzcam.exe\" relay" ] || fail "Run entry: '$(run_entry)'"
  ! ran "$work/feature.trace" install || fail "qzcam mf install ran on a Windows 10 build"
  echo "    repair puts back a deleted Run entry"
  w reg delete "$run_key" /v "$relay_value" /f /reg:64 >/dev/null || fail "could not delete the Run entry"
  msiexec /i "$(win "$release")" REINSTALL=ALL REINSTALLMODE=vomus || fail "repair answered $?"
  [ -n "$(run_entry)" ] || fail "repair did not put the Run entry back"
  echo "    an upgrade keeps the feature (the older release had it; the newer is installed plainly)"
  msiexec /x "$(win "$release")" || fail "uninstall answered $?"
  msiexec /i "$(win "$older")" ADDLOCAL=VirtualCamera || fail "installing the older release answered $?"
  [ -n "$(run_entry)" ] || fail "the older release has no Run entry"
  msiexec /i "$(win "$release")" || fail "the upgrade answered $?"
  [ "$(apps_entries)" = "$(product_code "$release") 1.0.0" ] || fail "Apps entries: $(apps_entries)"
  [ -n "$(run_entry)" ] || fail "the upgrade dropped the virtual camera feature"
  traced "$work/feature-x.trace" /x "$(win "$release")" || fail "uninstall answered $?"
  ! ran "$work/feature-x.trace" remove || fail "qzcam mf remove ran on a Windows 10 build"
  expect_no_run_entry "after uninstall"
  expect_nothing_left "after uninstalling the virtual camera feature"

  step "with the build condition met (a test-only package), the actions run qzcam; its failure fails nothing"
  # Wine has no mfsensorgroup.dll: qzcam mf install and remove say so and answer 2.
  traced "$work/forced.trace" /i "$(win "$forced")" ADDLOCAL=VirtualCamera || fail "install answered $?"
  ran "$work/forced.trace" install || { grep -i 'qzcam' "$work/forced.trace" | head; fail "qzcam mf install did not run"; }
  # qzcam's own line (its standard error is msiexec's): it ran, and failed.
  grep -q 'qzcam mf: mfsensorgroup.dll is missing' "$work/forced.trace" || fail "qzcam mf install did not fail as on Windows 10"
  expect_files
  [ -n "$(run_entry)" ] || fail "no Run entry"
  traced "$work/forced-x.trace" /x "$(win "$forced")" || fail "uninstall answered $?"
  ran "$work/forced-x.trace" remove || fail "qzcam mf remove did not run"
  grep -q 'qzcam mf: mfsensorgroup.dll is missing' "$work/forced-x.trace" || fail "qzcam mf remove did not fail as on Windows 10"
  expect_no_run_entry "after uninstall"
  expect_nothing_left "after uninstalling the forced package"
  echo "    qzcam mf install and remove ran, failed for want of mfsensorgroup.dll, and both msiexec runs answered 0"

  step "a failing install after the virtual camera's registration undoes it (qzcam mf remove)"
  forced_failing=$(package forced-failing QZ_MSI_VCAM_MIN_BUILD=0 QZ_MSI_FAILING_STEP=1)
  rc=0
  traced "$work/rollback.trace" /i "$(win "$forced_failing")" ADDLOCAL=VirtualCamera || rc=$?
  [ "$rc" = 67 ] || [ "$rc" = 91 ] || fail "the failing package answered $rc"
  ran "$work/rollback.trace" install || fail "qzcam mf install did not run before the failing step"
  # The rollback's run of qzcam comes after the install's.
  awk '/HANDLE_CustomType18 exe .*qzcam\.exe.* arg L"mf install --all-users"/ { i = NR }
       /HANDLE_CustomType18 exe .*qzcam\.exe.* arg L"mf remove --all-users"/ && i { ok = 1 }
       END { exit !ok }' "$work/rollback.trace" || fail "the rollback did not run qzcam mf remove"
  expect_no_run_entry "after the rollback"
  expect_nothing_left "after the rollback"

else
  step "the x86 package carries no virtual camera (no Windows 11 is 32-bit)"
  ! msiinfo export "$release" Feature | grep -q VirtualCamera || fail "the x86 package has the feature"
  [ -z "$(msiinfo export "$release" CustomAction | tr -d '\r' | awk 'NR > 3')" ] || fail "the x86 package has custom actions"
  [ -z "$(run_entry)" ] || fail "a Run entry of the relay is there"
fi
if [ "$arch" = x64 ]; then
  step "on 64-bit Windows the x86 package replaces the x64 one: one Apps entry, one registration"
  release86=$(ls "$work"/release/QZCapture-*-x86.msi)
  msiexec /i "$(win "$release")" || fail "install answered $?"
  msiexec /i "$(win "$release86")" || fail "installing the x86 package answered $?"
  [ "$(apps_entries)" = "$(product_code "$release86") 1.0.0" ] || fail "Apps entries: $(apps_entries)"
  [ -z "$(registered 64)" ] || fail "the x64 package's registration stayed"
  diff -u "$work/expected-32.txt" <(registered 32) >&2 || fail "the x86 package's registration differs"
  [ ! -e "$(unix_path "C:\\Program Files\\$camera")" ] || fail "the x64 package's folder stayed"
  msiexec /x "$(win "$release86")" || fail "uninstalling the x86 package answered $?"
  expect_nothing_left "after uninstalling the x86 package"
fi
echo "PASS"
