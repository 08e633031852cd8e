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
# picture and filter sources that the native build compiles) clean of the checks in .clang-tidy.
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
core=()
for f in $(git ls-files 'channel/*.cpp' 'picture/*.cpp' 'filter/*.cpp'); do
  grep -qF "\"file\": \"$PWD/$f\"" build/native/compile_commands.json && core+=("$f")
done
if ! tidy=$(clang-tidy -p build/native --quiet -warnings-as-errors='*' "${core[@]}" 2>&1); then
  printf '%s\n' "$tidy" | grep -v ' warnings\? generated\.$' >&2
  exit 1
fi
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
