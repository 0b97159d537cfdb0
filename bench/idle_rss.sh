#!/usr/bin/env bash
# Resident memory of an idle WexaServer: starts it in the foreground with a fresh program
# folder and private ports, lets it settle, reads VmRSS/VmHWM from /proc, and stops it.
# Every outside service (index, STUN, UPnP search) points at a closed loopback port.
# Usage: bench/idle_rss.sh [BUILD_DIR] [SETTLE_SECONDS]   (default build/release, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
settle=${2:-10}
server="$build/server/WexaServer"
[ -x "$server" ] || { echo "build $server first"; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A Wexa.cfg written ahead keeps the HTTP gateway off the fixed default port.
http=$(port)
python3 - "$home" "$http" <<'PY'
import struct, sys
home, http = sys.argv[1], int(sys.argv[2])
hdr = b"WEXA000075B200000000" + bytes(4) + bytes([50, 8, 5, 10]) + struct.pack("<HH", http, 16) + bytes(20)
open(home + "/Wexa.cfg", "wb").write(hdr + (home + "/Media/").encode() + b"\0")
PY
WEXA_HOME="$home" WEXA_SCM_DIR="$home/scm" WEXA_STARTUP_DELAY_MS=0 \
  WEXA_CONTROL_PORT=$(port) WEXA_PEER_PORT=$(port) WEXA_INDEX_SERVER=127.0.0.1:9 \
  WEXA_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9 WEXA_SSDP=127.0.0.1:9 \
  "$server" >"$home/out.txt" 2>&1 &
pid=$!
sleep "$settle"
grep -E 'VmRSS|VmHWM|Threads' /proc/$pid/status
kill -TERM $pid
wait $pid
