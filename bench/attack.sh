#!/usr/bin/env bash
# Hostile peers and clients against a WexaServer on loopback while a peer fetches, a viewer
# streams and control requests come in; prints a table of peak threads, descriptors, memory,
# CPU, the legitimate requests served during each attack and the recovery time after it.
# Every attack is bounded in count and time and sends only to 127.0.0.0/8.
# Usage: bench/attack.sh [BUILD_DIR] [attack.py options...]
#   e.g. bench/attack.sh build/release --attacks http-silent,fd-exhaust --scale 0.5
# Needs prlimit (util-linux) for the descriptor-limited server of fd-exhaust.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
for b in "$build/server/WexaServer" "$build/tools/wexactl"; do
  [ -x "$b" ] || { echo "build $b first (cmake --build --preset release --target WexaServer wexactl)"; exit 1; }
done
exec python3 bench/attack.py --server "$build/server/WexaServer" --ctl "$build/tools/wexactl" "$@"
