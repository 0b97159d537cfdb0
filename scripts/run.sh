#!/usr/bin/env bash
# Installs whatever Debian packages are missing, builds Release and runs WexaServer in the
# foreground with its program folder in ./run/. Ctrl-C stops it (the configuration is kept
# in run/Wexa.cfg). Environment variables (WEXA_*) pass through to the server.
# Beside it runs WexaIndex, the network's index server, on the port of WEXA_INDEX_SERVER
# (default 80, which needs root) unless that names another machine or WEXA_NO_INDEX=1.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target WexaServer WexaIndex -j "$(nproc)"

mkdir -p run
export WEXA_HOME="$PWD/run/"
export WEXA_SCM_DIR="${WEXA_SCM_DIR:-${WEXA_HOME}services/}"

# The HTTP port lives in Wexa.cfg (bytes 28-29, little-endian); 8032 until the first start.
http_port=8032
if [ -s run/Wexa.cfg ]; then
  http_port=$(od -An -tu2 -j28 -N2 --endian=little run/Wexa.cfg | tr -d ' ')
fi
# The index server: started here when the server is to find it on this machine.
index_spec=${WEXA_INDEX_SERVER:-localhost:80}
index_host=${index_spec%%:*}
index_port=80
[[ "$index_spec" == *:* ]] && index_port=${index_spec##*:}
index_pid=
if [ "${WEXA_NO_INDEX:-0}" != 1 ] && { [ "$index_host" = localhost ] || [[ "$index_host" == 127.* ]]; }; then
  if [ "$index_port" -lt 1024 ] && [ "$(id -u)" != 0 ]; then
    echo "WexaIndex not started: port $index_port needs root (set WEXA_INDEX_SERVER=localhost:PORT)"
  else
    build/release/index/WexaIndex "$index_port" &
    index_pid=$!
    trap '[ -n "$index_pid" ] && kill "$index_pid" 2>/dev/null; wait 2>/dev/null' EXIT
  fi
fi

cat <<INFO
WexaServer program folder: $WEXA_HOME
  put media files in:  ${WEXA_HOME}Media/
  peer port:           ${WEXA_PEER_PORT:-8080} (TCP and UDP)
  HTTP gateway port:   $http_port
  control port:        127.0.0.1:${WEXA_CONTROL_PORT:-8082}
  index server:        $index_host:$index_port (UDP)${index_pid:+, WexaIndex started here}
Press Ctrl-C to stop.
INFO
build/release/server/WexaServer
