#!/usr/bin/env bash
# Seeding throughput side by side, on loopback only:
#  1. our engine serving a file of SIZE_MIB MiB to 8 connections of this network's protocol in
#     64 KiB requests (bench/seed_load, the engine in a child process);
#  2. Debian's python3-libtorrent seeding the same file (all limits off; DHT, local peer
#     discovery, UPnP and NAT-PMP off; listening on 127.0.0.1) to aria2c, which finds it through a
#     tracker on loopback that names only the seeder.
# Each prints the transfer rate and the seeder's CPU seconds per GiB (from /proc/<pid>/stat).
# Usage: bench/seed_vs_libtorrent.sh [SIZE_MIB] [BUILD_DIR]   (1024 build/release)
# Installs what bench/deps-seed.list names when it is missing. ONLY=wexa or ONLY=libtorrent
# runs one side.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build/release}
tool="$build/bench/seed_load"
[ -x "$tool" ] || { echo "build $tool first (cmake --build --preset release --target seed_load)"; exit 1; }

missing=()
for p in $(sed 's/#.*//' bench/deps-seed.list); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/seed" "$dir/get"
head -c $((mib * 1048576)) /dev/urandom >"$dir/seed/clip.rmvb"
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

if [ "${ONLY:-}" != libtorrent ]; then
  echo "== our engine: 8 connections, 64 KiB requests =="
  "$tool" "$mib" 8 16 "$dir/seed/clip.rmvb"
fi

if [ "${ONLY:-}" != wexa ]; then
  echo "== python3-libtorrent seeding to aria2c =="
  lt_port=$(port)
  get_port=$(port)
  /usr/bin/python3 bench/lt_seeder.py "$dir/seed" clip.rmvb 127.0.0.1 "$lt_port" &
  seeder=$!
  pids+=("$seeder")
  for _ in $(seq 600); do [ -e "$dir/seed/lt.ready" ] && break; sleep 0.1; done
  [ -e "$dir/seed/lt.ready" ] || { echo "the seeder did not start"; exit 1; }
  sleep 2  # its listener settles
  cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  tck=$(getconf CLK_TCK)
  c0=$(cpu "$seeder")
  t0=$(date +%s.%N)
  # No DHT, no local peer discovery, no exchange: the loopback tracker names the seeder.
  timeout 180 aria2c --bt-tracker-connect-timeout=5 -q -d "$dir/get" --listen-port="$get_port" --enable-dht=false --enable-dht6=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 --file-allocation=none \
    --summary-interval=0 ${ARIA2_LOG:+--log="$ARIA2_LOG" --log-level=info} "$dir/seed/clip.rmvb.torrent"
  t1=$(date +%s.%N)
  c1=$(cpu "$seeder")
  touch "$dir/seed/lt.stop"
  wait "$seeder" || true
  cmp -s "$dir/seed/clip.rmvb" "$dir/get/clip.rmvb" && same=identical || same=DIFFERENT
  awk -v b=$((mib * 1048576)) -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v tck="$tck" -v same="$same" 'BEGIN {
    s = t1 - t0; cpu = (c1 - c0) / tck; gib = b / 1073741824;
    printf "%d bytes in %.2f s = %.0f MiB/s (copy %s)\n", b, s, b / s / 1048576, same;
    printf "seeder CPU %.2f s = %.2f CPU s per GiB\n", cpu, cpu / gib }'
fi
