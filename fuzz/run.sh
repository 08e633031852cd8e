#!/usr/bin/env bash
# replay BINARY CORPUS        runs every seed once
# fuzz BINARY CORPUS WORK     fuzzes for QZ_FUZZ_SECONDS (default 60) starting from the seeds;
#                             new inputs go to WORK, never into the committed corpus
# A finding leaves its input as WORK/crash-* (or in the current folder when replaying) and fails.
set -euo pipefail
mode=$1 bin=$2 corpus=$3
# Sizes up to a whole section are legitimate; the default 2 GB limit stays as a leak bound.
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1)
case "$mode" in
  replay)
    exec "$bin" "${common[@]}" -runs=0 "$corpus"
    ;;
  fuzz)
    work=$4
    mkdir -p "$work/corpus"
    exec "$bin" "${common[@]}" -max_total_time="${QZ_FUZZ_SECONDS:-60}" -max_len=4096 \
      -artifact_prefix="$work/" "$work/corpus" "$corpus"
    ;;
  *)
    echo "usage: $0 replay|fuzz BINARY CORPUS [WORK]" >&2
    exit 2
    ;;
esac
