#!/usr/bin/env bash
# Installs whatever Debian packages are missing, builds Release and runs WexaServer in the
# foreground with its program folder in ./run/. Ctrl-C stops it (the configuration is kept
# in run/Wexa.cfg). Environment variables (WEXA_*) pass through to the server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target WexaServer -j "$(nproc)"

mkdir -p run
export WEXA_HOME="$PWD/run/"
export WEXA_SCM_DIR="${WEXA_SCM_DIR:-${WEXA_HOME}services/}"

# The HTTP port lives in Wexa.cfg (bytes 28-29, little-endian); 8032 until the first start.
http_port=8032
if [ -s run/Wexa.cfg ]; then
  http_port=$(od -An -tu2 -j28 -N2 --endian=little run/Wexa.cfg | tr -d ' ')
fi
cat <<INFO
WexaServer program folder: $WEXA_HOME
  put media files in:  ${WEXA_HOME}Media/
  peer port:           ${WEXA_PEER_PORT:-8080} (TCP and UDP)
  HTTP gateway port:   $http_port
  control port:        127.0.0.1:${WEXA_CONTROL_PORT:-8082}
Press Ctrl-C to stop.
INFO
exec build/release/server/WexaServer
