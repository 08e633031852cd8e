#!/usr/bin/env bash
# Builds everything and runs every test: the platform-free code natively (plain and under
# AddressSanitizer/UBSan), then both Windows products (32- and 64-bit) with their Windows tests and
# real clients under Wine, and the tests across bitnesses. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

tools/bootstrap.sh

step() { printf '\n==== %s\n' "$*"; }

step "native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

step "formatting and clang-tidy"
# Every tracked C/C++ file as .clang-format lays it out, and the platform-free core (the channel,
# picture, filter, mf and mirror sources that the native build compiles) clean of the checks in
# .clang-tidy.
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
# The sources of FOLDERS... that TREE's compile database builds, one a line.
built_sources() {
  local tree=$1 f
  shift
  while IFS= read -r -d '' f; do
    grep -qF "\"file\": \"$PWD/$f\"" "$tree/compile_commands.json" && printf '%s\n' "$f"
  done < <(git ls-files -z -- "${@/%//*.cpp}")
  return 0
}
# clang-tidy over SOURCES... with ARGS (up to "--"), in parallel; fails the run on any finding.
run_tidy() {
  local args=() out
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  if ! out=$(printf '%s\0' "$@" |
      xargs -0 -r -n 4 -P "$jobs" clang-tidy --quiet -warnings-as-errors='*' "${args[@]}" 2>&1); then
    printf '%s\n' "$out" | grep -v ' warnings\? generated\.$' >&2
    exit 1
  fi
}
mapfile -t core < <(built_sources build/native channel picture filter mf mirror)
run_tidy -p build/native -- "${core[@]}"
echo "clang-format and clang-tidy (${#core[@]} core sources): clean"

step "native tests under AddressSanitizer and UBSan"
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan -j "$jobs"
ctest --preset native-asan -j "$jobs"

step "fuzzing (libFuzzer): seed corpus replayed, then QZ_FUZZ_SECONDS (default 60) per target"
if command -v clang++ >/dev/null 2>&1 && echo 'int main(){}' |
    clang++ -x c++ -fsanitize=fuzzer-no-link,address - -o /dev/null 2>/dev/null; then
  cmake --preset native-fuzz >/dev/null
  cmake --build --preset native-fuzz -j "$jobs"
  ctest --preset native-fuzz -j "$jobs"
else
  echo "skipped: clang with libFuzzer (clang, libclang-rt-14-dev) could not be installed"
fi

# The 32-bit tree first: the 64-bit tree's cross-bitness tests use its camera, writer and clients.
step "32-bit product and its tests under Wine"
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -j "$jobs"
ctest --preset mingw-i686 -j "$jobs"

step "64-bit product, its tests and the cross-bitness tests under Wine"
cmake --preset mingw-x86_64 >/dev/null
cmake --build --preset mingw-x86_64 -j "$jobs"
ctest --preset mingw-x86_64 -j "$jobs"

# The Win32/COM layer as each Windows tree compiles it, with the checks of .clang-tidy-win32.
# clang-tidy reads the mingw g++ command lines; it is told the target and the C++ library of the
# posix-threaded g++ that the trees build with (clang would otherwise pick the win32-threaded one,
# whose library has no std::thread).
step "clang-tidy over the Win32/COM layer, 32- and 64-bit"
for arch in i686 x86_64; do
  triple=$arch-w64-mingw32
  gcc_dir=$(dirname "$("$triple-g++-posix" -print-libgcc-file-name)")
  mapfile -t layer < <(built_sources "build/$arch" server dshow_base filter channel picture mf mirror \
    win32 tools)
  run_tidy -p "build/$arch" --config-file=.clang-tidy-win32 --extra-arg=--target="$triple" \
    --extra-arg=-nostdinc++ --extra-arg=-isystem"$gcc_dir/include/c++" \
    --extra-arg=-isystem"$gcc_dir/include/c++/$triple" \
    --extra-arg=-isystem"$gcc_dir/include/c++/backward" -- "${layer[@]}"
  echo "clang-tidy ($arch, ${#layer[@]} Win32/COM sources): clean"
done
