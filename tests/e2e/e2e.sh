#!/usr/bin/env bash
# Real clients against the camera under Wine, one scenario per call:
#
#   e2e.sh SCENARIO NAME=VALUE...
#
# Scenarios: registration, capture-graph, ffmpeg-list-devices, ffmpeg-list-options,
# ffmpeg-capture (with SIZE=WxH for -video_size, none for the camera's default).
# Values (ctest passes them): QZ_DLL, QZ_FFMPEG_DIR, QZ_TEST_WRITER, QZ_COMPARE_FRAMES,
# QZ_CAPTURE_CLIENT, QZ_WORK (a scratch folder). WINEPREFIX and the rest of the Wine
# environment come from ctest.
#
# Each scenario registers the camera itself and unregisters it on the way out, so the prefix is
# left as it was found whatever the order of the tests. They must not run side by side (ctest's
# resource lock sees to that): the kernel-object names and the registry are the prefix's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
scenario=${1:?usage: e2e.sh SCENARIO NAME=VALUE...}
shift
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    SIZE=*) export "${assignment?}" ;;
    *) echo "e2e: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_DLL:?}" "${QZ_WORK:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=${WINEARCH:-win32}
# Unix file names as UTF-8 whatever the caller's locale; Wine's ANSI code page is then 1252.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ -f "$WINEPREFIX/system.reg" ] || "$repo/tools/wine-prefix.sh" up

readonly camera="Lingavox Subtitles"
# The video input device category.
readonly category='{860BB310-5D01-11D0-BD3B-00A0C911CE86}'
work=$QZ_WORK/$scenario${SIZE:+-$SIZE}
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

# wine without our stdin, CRLF made plain, Wine's own audio chatter dropped. A client that hangs
# is ended after two minutes, well inside ctest's limit, so that the cleanup below still runs.
w() { timeout -k 5 120 wine "$@" </dev/null 2> >(grep -v '^ALSA lib' >&2) | tr -d '\r'; }

# registered=1: this script registered the camera and unregisters it on the way out. A camera
# that was registered before the script began stays registered.
registered=0
register() {
  local dll=${1:-$QZ_DLL}
  [ "$registered" = 1 ] || [ -n "$(category_entry)" ] || registered=1
  wine regsvr32 /s "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 ||
    fail "regsvr32 $dll answered $?"
}
unregister() {
  local dll=${1:-$QZ_DLL} rc=0
  wine regsvr32 /s /u "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 || rc=$?
  registered=0
  return $rc
}
writer_pid=
restore=
cleanup() {
  if [ -n "$writer_pid" ]; then
    kill "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
  fi
  if [ "$registered" = 1 ]; then unregister || true; fi
  if [ -n "$restore" ] && [ -f "$restore" ]; then register "$restore" || true; fi
}
trap cleanup EXIT

# The key under HKCR\CLSID\{category}\Instance whose FriendlyName is the camera's: the CLSID the
# mapper filed it under. Empty when the camera is not in the category.
category_entry() {
  w reg query "HKCR\\CLSID\\$category\\Instance" /s 2>/dev/null | awk -v name="$camera" '
    /^HKEY_/ { key = $0 }
    $1 == "FriendlyName" && $2 == "REG_SZ" {
      value = $0; sub(/^[ \t]*FriendlyName[ \t]+REG_SZ[ \t]+/, "", value)
      if (value == name) { n = split(key, parts, "\\"); print parts[n] }
    }' || true
}

# `reg query` of one value: prints its data, fails when the key or value is missing.
reg_value() {
  local key=$1 name=$2 out
  if [ "$name" = "" ]; then
    out=$(w reg query "$key" /ve 2>/dev/null) || return 1
  else
    out=$(w reg query "$key" /v "$name" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out" | sed -n 's/^[ \t]*\([^ \t].*\)[ \t]\{1,\}REG_[A-Z_]*[ \t]\{1,\}\(.*\)$/\2/p' | head -n 1
}

# The default value of a key, exactly: `reg query` prints through the console's code page, which
# cannot spell every path, while `reg export` writes UTF-16.
reg_default_exact() {
  local file=$work/export.reg
  rm -f "$file"
  wine reg export "$1" "$(winepath -w "$file")" /y </dev/null >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r' | sed -n 's/^@="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g'
}

ffmpeg_exe() {
  local dir=${QZ_FFMPEG_DIR:?}
  "$repo/tools/fetch-ffmpeg.sh" "$dir" >/dev/null || fail "could not fetch ffmpeg"
  echo "$dir/ffmpeg.exe"
}

scenario_registration() {
  # This scenario needs a prefix without the camera. One registered before is put back at the end.
  local before
  before=$(category_entry)
  if [ -n "$before" ]; then
    local found
    found=$(reg_value "HKCR\\CLSID\\$before\\InprocServer32" "" || true)
    step "registered before the test from '$found': removed now, put back at the end"
    unregister || fail "regsvr32 /u answered $?"
    [ -z "$(category_entry)" ] || fail "regsvr32 /u left the category entry"
    restore=$(winepath -u "$found" 2>/dev/null || true)
  fi

  step "regsvr32 files the COM server and the category entry"
  register
  local clsid
  clsid=$(category_entry)
  [ -n "$clsid" ] || fail "no entry named \"$camera\" in the video input category"
  [ "$(wc -l <<<"$clsid")" = 1 ] || fail "the camera is in the category more than once: $clsid"
  echo "category entry $clsid"
  [[ $clsid =~ ^\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\}$ ]] ||
    fail "the entry is not filed under an upper-case CLSID: $clsid"
  [ "$(reg_value "HKCR\\CLSID\\$category\\Instance\\$clsid" CLSID)" = "$clsid" ] ||
    fail "the category entry's CLSID value differs from its key"
  [ "$(reg_value "HKCR\\CLSID\\$clsid" "")" = "$camera" ] || fail "server key's name"
  local server="HKCR\\CLSID\\$clsid\\InprocServer32" path
  path=$(reg_value "$server" "") || fail "no InprocServer32"
  [ "$path" = "$(winepath -w "$QZ_DLL")" ] || fail "InprocServer32 is '$path'"
  [ "$(reg_value "$server" ThreadingModel)" = "Both" ] || fail "ThreadingModel is not Both"

  step "registering twice keeps one entry; unregistering once removes everything"
  register
  [ "$(category_entry)" = "$clsid" ] || fail "a second registration changed the category"
  unregister || fail "regsvr32 /u answered $?"
  [ -z "$(category_entry)" ] || fail "the category entry stayed after regsvr32 /u"
  if w reg query "HKCR\\CLSID\\$clsid" >/dev/null 2>&1; then
    fail "the server key stayed after regsvr32 /u"
  fi

  # The server key records the module's path in wide characters: a folder whose name the ANSI
  # code page cannot spell must still give a path from which COM loads the camera.
  step "registered from a folder that the ANSI code page cannot spell"
  local folder dll
  folder="$WINEPREFIX/drive_c/QZ test $(printf '\xe5\xad\x97\xe5\xb9\x95') $(printf '\xce\xa9')"
  mkdir -p "$folder"
  dll="$folder/QZCapture.dll"
  cp "$QZ_DLL" "$dll"
  register "$dll"
  path=$(reg_default_exact "$server") || fail "no InprocServer32"
  [ "$path" = "$(winepath -w "$dll")" ] || fail "InprocServer32 is '$path'"
  if [ -n "${QZ_CAPTURE_CLIENT:-}" ]; then
    w "$QZ_CAPTURE_CLIENT" --gtest_filter='*ListsTheCamera*:*Streams*' --gtest_brief=1 ||
      fail "the camera registered from '$path' did not load and stream"
  fi
  unregister "$dll" || fail "regsvr32 /u answered $?"
  [ -z "$(category_entry)" ] || fail "the category entry stayed after regsvr32 /u"
  rm -rf "$folder"
  echo "PASS"
}

# Our capture-graph client through each route (capture category, preview category, the pin)
# while the test writer serves its pattern; the first frames of every run are checked natively.
scenario_capture_graph() {
  local source=700x300 seed=2000
  : "${QZ_TEST_WRITER:?}" "${QZ_COMPARE_FRAMES:?}"
  register
  step "writer serves $source from seed $seed"
  wine "$QZ_TEST_WRITER" serve --size "$source" --seed "$seed" --vary --interval 33 \
    --duration 100 </dev/null >"$work/writer.log" 2>&1 &
  writer_pid=$!
  QZ_DUMP_DIR=$(winepath -w "$work") w "$QZ_CAPTURE_CLIENT" || fail "the capture graph client failed"
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=
  local raw count=0
  for raw in "$work"/*.raw; do
    [ -f "$raw" ] || continue
    step "$(basename "$raw"): every frame checked against the native mapping"
    "$QZ_COMPARE_FRAMES" "$raw" 1980x1080 "$source" "$seed" $((seed + 10000)) 3 | tail -n 1 ||
      fail "$(basename "$raw"): the frames are not the letterboxed pattern"
    count=$((count + 1))
  done
  [ "$count" = 6 ] || fail "expected 6 captures (3 routes, 2 runs each), found $count"
  rm -f "$work"/*.raw
  echo "PASS"
}

scenario_ffmpeg_list_devices() {
  local ffmpeg out
  ffmpeg=$(ffmpeg_exe)
  register
  out=$(w "$ffmpeg" -hide_banner -list_devices true -f dshow -i dummy 2>&1 || true)
  printf '%s\n' "$out" | grep -F 'dshow' || true
  grep -qF "\"$camera\"" <<<"$out" || fail "ffmpeg does not list \"$camera\""
  echo "PASS"
}

scenario_ffmpeg_list_options() {
  local ffmpeg out
  ffmpeg=$(ffmpeg_exe)
  register
  out=$(w "$ffmpeg" -hide_banner -list_options true -f dshow -i video="$camera" 2>&1 || true)
  printf '%s\n' "$out" | grep -F 'dshow' || true
  local sizes want
  sizes=$(grep -o 'max s=[0-9]*x[0-9]*' <<<"$out" | sed 's/max s=//' | sort -u | tr '\n' ' ')
  want="1024x768 1280x720 1980x1080 640x480 800x600 "
  [ "$sizes" = "$want" ] || fail "ffmpeg lists the sizes '$sizes', not '$want'"
  [ "$(grep -c 'max s=' <<<"$out")" = 5 ] || fail "not exactly five capabilities"
  grep -q 'Pin "Output"' <<<"$out" || fail "the pin is not listed as \"Output\""
  echo "PASS"
}

# Captures frames while the test writer serves its pattern, each frame with the next seed, and
# checks every captured frame natively: the initial black frame, or the letterboxed pattern of
# one of the seeds, pixel for pixel.
scenario_ffmpeg_capture() {
  local ffmpeg source seed=1000 frames=8 output size_args=()
  : "${QZ_TEST_WRITER:?}" "${QZ_COMPARE_FRAMES:?}"
  ffmpeg=$(ffmpeg_exe)
  if [ -n "${SIZE:-}" ]; then
    output=$SIZE
    size_args=(-video_size "$SIZE")
    source=333x250  # an odd scale: the truncation of the mapping shows in every row
  else
    output=1980x1080
    source=700x300  # wider than 16:9: borders above and below, an odd scale
  fi
  register
  step "writer serves $source from seed $seed"
  wine "$QZ_TEST_WRITER" serve --size "$source" --seed "$seed" --vary --interval 33 \
    --duration 60 </dev/null >"$work/writer.log" 2>&1 &
  writer_pid=$!

  step "ffmpeg captures $frames frames ${SIZE:+at $SIZE}"
  local raw="$work/capture.raw"
  local rc=0
  w "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M "${size_args[@]}" \
    -i video="$camera" -frames:v "$frames" -vsync passthrough -f rawvideo -pix_fmt bgr24 \
    -y "$(winepath -w "$raw")" \
    >"$work/ffmpeg.log" 2>&1 || rc=$?
  grep -E 'Stream #|frame=' "$work/ffmpeg.log" | tr '\r' '\n' | tail -n 3 || true
  [ "$rc" = 0 ] || { cat "$work/ffmpeg.log"; fail "ffmpeg answered $rc"; }
  grep -q "bgr24, $output" "$work/ffmpeg.log" || fail "ffmpeg did not open the stream at $output"
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=

  step "every frame checked against the native mapping"
  "$QZ_COMPARE_FRAMES" "$raw" "$output" "$source" "$seed" $((seed + 3000)) $((frames / 2)) ||
    fail "the captured frames are not the letterboxed pattern"
  rm -f "$raw"
  echo "PASS"
}

case $scenario in
  registration) scenario_registration ;;
  capture-graph) scenario_capture_graph ;;
  ffmpeg-list-devices) scenario_ffmpeg_list_devices ;;
  ffmpeg-list-options) scenario_ffmpeg_list_options ;;
  ffmpeg-capture) scenario_ffmpeg_capture ;;
  *) echo "e2e: unknown scenario $scenario" >&2; exit 2 ;;
esac
