#!/usr/bin/env bash
# The main job: builds the camera, registers it in a private Wine prefix, feeds it subtitles
# over a test card (qzfeed playing tools/demo_subtitles.srt, drawn with GDI), captures a few
# seconds through a real client (ffmpeg's dshow input) and leaves a picture, a strip of frames and
# a short clip.
#
#   tools/demo.sh
#
# Environment:
#   QZ_ARCH       which camera: i686 (default, the 32-bit one, with a 32-bit ffmpeg in a win32
#                 prefix) or x86_64 (the 64-bit one, with a 64-bit ffmpeg in a win64 prefix)
#   QZ_BUILD_DIR  the build folder (default build/$QZ_ARCH, the mingw-$QZ_ARCH preset); any other
#                 folder is configured with the same toolchain
#   QZ_DEMO_OUT   where the results go (default out/)
#   QZ_SECONDS    seconds to capture (default 4)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
arch=${QZ_ARCH:-i686}
case $arch in
  i686) bits=32 winearch=win32 loader=wine ;;
  x86_64) bits=64 winearch=win64 loader=/usr/lib/wine/wine64 ;;
  *) echo "demo: QZ_ARCH must be i686 or x86_64" >&2; exit 2 ;;
esac
build=${QZ_BUILD_DIR:-build/$arch}
case $build in /*) ;; *) build=$repo/$build ;; esac
out=${QZ_DEMO_OUT:-$repo/out}
case $out in /*) ;; *) out=$repo/$out ;; esac
seconds=${QZ_SECONDS:-4}
[[ $seconds =~ ^[1-9][0-9]?$ ]] || { echo "demo: QZ_SECONDS must be 1 to 99" >&2; exit 2; }
readonly camera="Lingavox Subtitles"

say() { printf '==== %s\n' "$*"; }

say "packages"
tools/bootstrap.sh

say "the $bits-bit camera ($arch)"
say "build ($build)"
if [ "$build" = "$repo/build/$arch" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset "mingw-$arch" >/dev/null
  cmake --build --preset "mingw-$arch" --target QZCapture qzfeed
else
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$arch-w64-mingw32.cmake" >/dev/null
  cmake --build "$build" --target QZCapture qzfeed
fi
dll=$build/server/QZCapture.dll
writer=$build/tools/qzfeed/qzfeed.exe
if [ ! -f "$dll" ] || [ ! -f "$writer" ]; then
  echo "demo: the build left no $dll or $writer" >&2
  exit 1
fi
ffmpeg=$(tools/fetch-ffmpeg.sh --arch "$arch" "$build/ffmpeg-win$bits")

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=$winearch QZ_WINE=$loader
export WINEDLLOVERRIDES="mscoree,mshtml="
. "$repo/tools/wine-loader.sh"
wine_loader_first "$build" "$loader"
say "Wine prefix $WINEPREFIX"
writer_pid=
registered=0
finish() {
  if [ -n "$writer_pid" ]; then
    kill "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
  fi
  # The prefix is the tests' too: leave it without the camera, as the tests expect to find it.
  if [ "$registered" = 1 ]; then
    wine regsvr32 /s /u "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 || true
  fi
  tools/wine-prefix.sh down
}
trap finish EXIT
tools/wine-prefix.sh up

say "register $dll"
wine regsvr32 /s "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 ||
  { echo "demo: regsvr32 failed" >&2; exit 1; }
registered=1

work=$out/.work
mkdir -p "$work"
rm -f "$out"/picture.png "$out"/strip.png "$out"/clip.mp4 "$out"/clip.gif "$work"/*

say "qzfeed: subtitles from tools/demo_subtitles.srt over a test card, a new line every second"
wine "$writer" srt "$(winepath -w "$repo/tools/demo_subtitles.srt")" --background card \
  --size 1280x720 --rate 15 </dev/null >"$work/writer.log" 2>&1 &
writer_pid=$!
sleep 1

say "ffmpeg captures $seconds s from \"$camera\""
capture=$work/capture.mkv
# Lossless and at the times the samples came with: what is measured below is what the camera
# delivered, nothing dropped or duplicated by ffmpeg.
timeout -k 5 $((seconds + 60)) wine "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M \
  -i video="$camera" -t "$seconds" \
  -vsync passthrough -c:v ffv1 -y "$(winepath -w "$capture")" </dev/null \
  >"$work/capture.log" 2>&1 || { tr -d '\r' <"$work/capture.log" >&2; exit 1; }
kill "$writer_pid" 2>/dev/null || true
wait "$writer_pid" 2>/dev/null || true
writer_pid=

say "pictures"
win() { winepath -w "$1"; }
ff() { wine "$ffmpeg" -hide_banner -nostdin -loglevel error -y "$@" </dev/null 2>&1 | tr -d '\r'; }
# One line per delivered frame with its time.
wine "$ffmpeg" -hide_banner -nostdin -i "$(win "$capture")" -vf showinfo -f null - </dev/null \
  2>&1 | tr -d '\r' >"$work/frames.log"
ff -ss $((seconds / 2)) -i "$(win "$capture")" -frames:v 1 "$(win "$out/picture.png")"
# One frame a second, four side by side: the subtitle line changes from each to the next.
ff -i "$(win "$capture")" -vf "fps=1,scale=480:-2,tile=${seconds}x1:padding=4" -frames:v 1 \
  "$(win "$out/strip.png")"
if ! ff -i "$(win "$capture")" -c:v libx264 -preset veryfast -pix_fmt yuv420p -crf 20 "$(win "$out/clip.mp4")"; then
  ff -i "$(win "$capture")" -vf "fps=10,scale=640:-2" "$(win "$out/clip.gif")"
fi
rm -f "$capture"

# What the capture measured, from the frames' own times.
read -r frames first last size < <(awk '
  /showinfo/ && /pts_time:/ {
    for (i = 1; i <= NF; ++i) {
      if ($i ~ /^pts_time:/) { t = substr($i, 10); if (n == 0) first = t; last = t }
      if ($i ~ /^s:/) size = substr($i, 3)
    }
    ++n
  }
  END { printf "%d %s %s %s\n", n, first + 0, last + 0, size }' "$work/frames.log")
rate=$(awk -v n="$frames" -v a="$first" -v b="$last" \
  'BEGIN { if (n > 1 && b > a) printf "%.1f", (n - 1) / (b - a); else print "n/a" }')
echo
echo "Captured through the $bits-bit ffmpeg's dshow input from \"$camera\", the $bits-bit camera ($arch):"
echo "  frames delivered: $frames in $(awk -v a="$first" -v b="$last" 'BEGIN{printf "%.2f", b-a}') s"
echo "  rate:             $rate frames per second"
echo "  size:             ${size:-unknown} (RGB24)"
echo "Results in $out:"
for f in picture.png strip.png clip.mp4 clip.gif; do
  [ -f "$out/$f" ] && echo "  $out/$f"
done
echo "Logs in $work"
echo "The camera is unregistered again at the end; to keep it in this prefix for other clients:"
echo "  WINEPREFIX=$WINEPREFIX $loader regsvr32 '$(winepath -w "$dll")'"
