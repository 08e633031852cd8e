#!/usr/bin/env bash
# Builds everything and runs every test: the platform-free code natively (plain and under
# AddressSanitizer/UBSan), the 32-bit product with its Windows tests and real clients under Wine,
# and a compile of the 64-bit build. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

tools/bootstrap.sh

step() { printf '\n==== %s\n' "$*"; }

step "native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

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

step "64-bit Windows build (compile only)"
cmake --preset mingw-x86_64 >/dev/null
cmake --build --preset mingw-x86_64 -j "$jobs"

step "32-bit product and its tests under Wine"
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -j "$jobs"
ctest --preset mingw-i686 -j "$jobs"
