#!/usr/bin/env bash
# Content store benchmarks beside the tools they are compared with, in one run:
#   piece hashing (no pause) on a 256 MiB file vs `openssl speed -evp sha1` at 16 KiB blocks;
#   the single-file writer (no pause: pieces hashed on every core) vs `mktorrent` with its
#   default threads (one per core) and with `-t 1`, on the same 1 GiB file, same piece length
#   (512 KiB, as the piece-length rule gives for 1 GiB). Files stay in the page cache.
# usage: bench/bench_torrent.sh [BUILD_DIR]     (needs openssl and mktorrent)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 256M /dev/urandom >"$work/hash.mp4"
head -c 1G /dev/urandom >"$work/big.mp4"
cat "$work/hash.mp4" "$work/big.mp4" >/dev/null  # into the page cache

# openssl speed divides by user CPU time unless -elapsed: both figures are shown, beside the
# benchmark's real time (bytes_per_second) and process CPU time (all threads).
echo "== openssl speed -evp sha1, 16 KiB blocks: CPU time, then wall clock"
openssl speed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null | tail -1
openssl speed -elapsed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null | tail -1
echo "== piece hashing, 256 MiB, no pause"
WEXA_BENCH_HASH_FILE="$work/hash.mp4" "$build/bench/bench_torrent" --benchmark_filter='HashPieces|Sha1Blocks' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=false
echo "== openssl speed -evp sha1, 16 KiB blocks (again, after): CPU time, then wall clock"
openssl speed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null | tail -1
openssl speed -elapsed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null | tail -1

echo "== single-file writer vs mktorrent (default threads, then -t 1), 1 GiB, 512 KiB pieces (wall, user+sys CPU)"
TIMEFORMAT='%Rs (%U+%Ss)'
for i in 1 2 3 4 5; do
  mk=$({ time mktorrent -l 19 -a http://127.0.0.1/announce -o "$work/mk$i.torrent" "$work/big.mp4" >/dev/null; } 2>&1)
  mk1=$({ time mktorrent -t 1 -l 19 -a http://127.0.0.1/announce -o "$work/mk1-$i.torrent" "$work/big.mp4" >/dev/null; } 2>&1)
  ours=$({ time "$build/tools/wexa_torrent" make --no-pause "$work/big.mp4" "$work/ours$i" http://127.0.0.1 >/dev/null; } 2>&1)
  echo "run $i: mktorrent $mk  mktorrent -t 1 $mk1  wexa_torrent $ours"
done
echo "== SHA-1 alone over 1 GiB (openssl dgst)"
{ time openssl dgst -sha1 "$work/big.mp4" >/dev/null; } 2>&1
