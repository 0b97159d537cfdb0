#!/usr/bin/env bash
# Installs whatever Debian packages are missing, builds Release and runs WexaServer in the
# foreground with its program folder in ./run/. Ctrl-C stops it (the configuration is kept
# in run/Wexa.cfg). Environment variables (WEXA_*) pass through to the server.
# Beside it runs WexaIndex, the network's index server, on the port of WEXA_INDEX_SERVER
# (default 80, which needs root) unless that names another machine or WEXA_NO_INDEX=1.
# WEXA_MANAGER=1 runs the desktop program WexaManager in place of the foreground server: the
# server, the manager and its help file are copied into run/, the manager registers the server
# there as the service "Wexa Server" (database in run/services/), and its status page starts
# and stops it. Closing the manager's window for good (menu 文件 > 退出) stops the service too.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
targets=(WexaServer WexaIndex)
[ "${WEXA_MANAGER:-0}" = 1 ] && targets+=(WexaManager)
cmake --build --preset release --target "${targets[@]}" -j "$(nproc)"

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
INFO
if [ "${WEXA_MANAGER:-0}" = 1 ]; then
  # The manager registers the server program from its own folder: both live in run/.
  for f in server/WexaServer manager/app/WexaManager manager/app/wexahelp.html; do
    rm -f "run/$(basename "$f")"
    cp "build/release/$f" run/
  done
  echo "WexaManager: start the service from its status page (服务器状态 > 启动服务器)."
  run/WexaManager || true
  run/WexaServer -S >/dev/null 2>&1 || true
  exit 0
fi
echo "Press Ctrl-C to stop."
build/release/server/WexaServer
