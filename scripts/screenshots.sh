#!/usr/bin/env bash
# Renders every page of WexaManager to PNG files in docs/screenshots/, offscreen, against a
# WexaServer started for it on loopback with a published folder of sample media. Everything
# (program folder, service database, registry, runtime folder) lives in a temporary folder that
# is removed at the end; the server is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target WexaServer WexaManager manager_screenshots -j "$(nproc)"

work=$(mktemp -d /tmp/wexa-shots-XXXXXX)
chmod 700 "$work"
export QT_QPA_PLATFORM=offscreen
export WEXA_HOME="$work/home/" WEXA_SCM_DIR="$work/scm/" WEXA_REGISTRY_DIR="$work/registry/"
export XDG_RUNTIME_DIR="$work" XDG_DATA_HOME="$work/data"
export WEXA_STARTUP_DELAY_MS=0 WEXA_INDEX_SERVER=127.0.0.1:9 WEXA_SSDP=127.0.0.1:9
export WEXA_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WEXA_CONTROL_PORT=$(port); WEXA_PEER_PORT=$(port)
export WEXA_CONTROL_PORT WEXA_PEER_PORT
stop_server() {
  pid=$(sed -n 's/^pid=//p' "$work"/scm/*.svc 2>/dev/null | head -1)
  if [ -n "${pid:-}" ] && [ "$pid" != 0 ] && kill "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  fi
  [ -n "${WEXA_KEEP_SHOTS_WORK:-}" ] || rm -rf "$work"
}
trap stop_server EXIT

mkdir -p "$work/home/Data" "$work/home/FlexLog" "$work/Media/纪录片" docs/screenshots
# Sample media: distinct bytes per file, so each is a task of its own.
for f in "新闻联播.mp4" "trailer.avi" "concert.wmv" "纪录片/第一集.rmvb"; do
  head -c $((200000 + RANDOM * 7)) /dev/urandom > "$work/Media/$f"
done
# A few IP rules for the rules page.
printf 'ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.255\r\n192.168.3.7-192.168.3.7\r\nend\r\naccept:\r\nbegin\r\nend\r\n' > "$work/home/iprule.rule"
# Yesterday's ranking as the server writes it (in the file named after today), for the statistics page.
{
  printf '%-4d\t%9d\t%7d\t%6d\t%6d\t%s\r\n' 1 1843 412 6 230 "$work/Media/新闻联播.mp4" 2 977 198 4 112 "$work/Media/纪录片/第一集.rmvb" \
    3 512 256 3 64 "$work/Media/concert.wmv" 4 88 120 2 17 "$work/Media/trailer.avi"
} > "$work/home/FlexLog/$(date +%F).txt"
# One file added after publishing, for the unpublished-files page.
(sleep 4; head -c 150000 /dev/urandom > "$work/Media/纪录片/第二集.rmvb") &

build/release/tests/manager_ui/manager_screenshots docs/screenshots "$PWD/build/release/server" "$work/Media" || { echo "manager_screenshots failed"; wait; exit 1; }
wait
ls -l docs/screenshots
