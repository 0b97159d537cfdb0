#!/usr/bin/env bash
# Installs the Debian packages the programs need (scripts/deps/build.list; never the test
# lists), builds Release and runs WexaServer with its program folder in ./run/, printing
# "ready" once its control port answers. Ctrl-C stops it (the configuration is kept in
# run/Wexa.cfg). Environment variables (WEXA_*) pass through to the server; wexactl (built
# beside it, build/release/tools/wexactl) drives it.
# Beside it runs WexaIndex, the network's index server, on the port of WEXA_INDEX_SERVER
# (default 80, which needs root) unless that names another machine or WEXA_NO_INDEX=1. It
# listens on 127.0.0.1 unless WEXA_INDEX_BIND names another address (0.0.0.0: every one).
# WEXA_MANAGER=1 runs the desktop program WexaManager in place of the foreground server: the
# server, the manager and its help file are copied into run/, the manager registers the server
# there as the service "Wexa Server" (database in run/services/), and its status page starts
# and stops it. Closing the manager's window for good (menu 文件 > 退出) stops the service too.
#
# Options: --no-build (use what is built), --build-dir DIR (default build/release),
# --dir DIR (program folder, default ./run/).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
home="$PWD/run/"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0 ;;
    --build-dir) build=${2:?--build-dir needs a folder}; shift ;;
    --dir) home=${2:?--dir needs a folder}; shift ;;
    *) echo "usage: scripts/run.sh [--no-build] [--build-dir DIR] [--dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ "${home: -1}" = / ] || home="$home/"

# Every program this script runs or names is built here.
targets=(WexaServer WexaIndex wexactl)
[ "${WEXA_MANAGER:-0}" = 1 ] && targets+=(WexaManager)
if [ "$do_build" = 1 ]; then
  lists=(scripts/deps/build.list)
  [ "${WEXA_MANAGER:-0}" = 1 ] && lists+=(scripts/deps/manager.list)
  scripts/install-deps.sh "${lists[@]}"
  cmake --preset release >/dev/null
  cmake --build --preset release --target "${targets[@]}" -j "$(nproc)"
fi

mkdir -p "$home"
export WEXA_HOME="$home"
export WEXA_SCM_DIR="${WEXA_SCM_DIR:-${WEXA_HOME}services/}"

# The HTTP port lives in Wexa.cfg (bytes 28-29, little-endian); 8032 until the first start.
http_port=8032
if [ -s "${home}Wexa.cfg" ]; then
  http_port=$(od -An -tu2 -j28 -N2 --endian=little "${home}Wexa.cfg" | tr -d ' ')
fi
control_port=${WEXA_CONTROL_PORT:-8082}

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# The index server: started here when the server is to find it on this machine.
index_spec=${WEXA_INDEX_SERVER:-localhost:80}
index_host=${index_spec%%:*}
index_port=80
[[ "$index_spec" == *:* ]] && index_port=${index_spec##*:}
index_bind=${WEXA_INDEX_BIND:-127.0.0.1}
index_started=
if [ "${WEXA_NO_INDEX:-0}" != 1 ] && { [ "$index_host" = localhost ] || [[ "$index_host" == 127.* ]]; }; then
  if [ "$index_port" -lt 1024 ] && [ "$(id -u)" != 0 ]; then
    echo "WexaIndex not started: port $index_port needs root (set WEXA_INDEX_SERVER=localhost:PORT)"
  else
    "$build/index/WexaIndex" "$index_port" --bind "$index_bind" &
    pids+=($!)
    index_started=", WexaIndex started here on $index_bind"
  fi
fi

cat <<INFO
WexaServer program folder: $WEXA_HOME
  put media files in:  ${WEXA_HOME}Media/
  peer port:           ${WEXA_PEER_PORT:-8080} (TCP; the UDP port is in the "started" line)
  HTTP gateway port:   $http_port
  control port:        127.0.0.1:$control_port ($build/tools/wexactl)
  index server:        $index_host:$index_port (UDP)$index_started
INFO
if [ "${WEXA_MANAGER:-0}" = 1 ]; then
  # The manager registers the server program from its own folder: both live in run/.
  for f in server/WexaServer manager/app/WexaManager manager/app/wexahelp.html; do
    rm -f "$home$(basename "$f")"
    cp "$build/$f" "$home"
  done
  echo "WexaManager: start the service from its status page (服务器状态 > 启动服务器)."
  "${home}WexaManager" || true
  "${home}WexaServer" -S >/dev/null 2>&1 || true
  exit 0
fi

# In the background, so that "ready" can be said once the control port answers. A script's
# background jobs ignore Ctrl-C, so the trap passes it on.
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null; }
# A port that answers before the server starts is another program's: not a sign of ready.
held=0
answers && held=1
"$build/server/WexaServer" &
server=$!
pids+=("$server")
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
# Start-up includes the start-up delay (5 s by default) and the NAT test.
ready=0
for _ in $(seq 1800); do
  if ! kill -0 "$server" 2>/dev/null; then
    rc=0; wait "$server" || rc=$?
    echo "WexaServer ended before it was ready (exit code $rc); its lines above say why"
    exit "$rc"
  fi
  if [ "$held" = 0 ] && answers; then
    echo "ready: control port 127.0.0.1:$control_port answers. Press Ctrl-C to stop."
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" = 1 ] || echo "WexaServer runs, but its control port 127.0.0.1:$control_port did not answer within 180 s"
rc=0
wait "$server" || rc=$?
# A wait cut short by Ctrl-C returns above 128 while the server is still stopping: wait again
# for its own exit code (a few times at most, in case the code is that of a signal).
for _ in 1 2 3; do
  [ "$rc" -gt 128 ] || break
  rc=0
  wait "$server" || rc=$?
done
exit "$rc"
