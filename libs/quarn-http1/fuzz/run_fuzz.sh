#!/usr/bin/env bash
# Runs the HTTP/1.1 reader's fuzz target for a short bounded time from a fresh working corpus
# beside the seeds (the seeds stay as they were made). A crash, a leak or a failed check stops
# the run with the input saved in the working folder and a non-zero exit. QUARN_FUZZ_SECONDS
# overrides the 12 seconds.
set -euo pipefail
fuzzer="$1" seeds="$2" work="$3"
seconds="${QUARN_FUZZ_SECONDS:-12}"
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
