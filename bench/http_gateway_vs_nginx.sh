#!/usr/bin/env bash
# The HTTP gateway and Debian's nginx (one process, limit_rate 16k) under the same load, one
# after the other: STREAMS concurrent paced downloads of one 2 MB file, each from its own
# loopback source address, measured for SECONDS. Prints the load tool's report for each.
# Usage: bench/http_gateway_vs_nginx.sh [STREAMS] [SECONDS] [BUILD_DIR]   (5000 60 build/release)
# Set ONLY=gateway or ONLY=nginx to run one side.
set -euo pipefail
cd "$(dirname "$0")/.."
streams=${1:-5000}
seconds=${2:-60}
build=${3:-build/release}
tool="$build/bench/http_load"
[ -x "$tool" ] || { echo "build $tool first (cmake --build --preset release --target http_load)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/www" "$dir/tmp"
head -c 2000000 /dev/urandom >"$dir/www/clip.rmvb"

if [ "${ONLY:-}" != nginx ]; then
  echo "== HTTP gateway (send limit 16) =="
  "$tool" serve "$dir/www/clip.rmvb" 16 >"$dir/gw.out" &
  gw=$!
  pids+=("$gw")
  for _ in $(seq 50); do [ -s "$dir/gw.out" ] && break; sleep 0.1; done
  read -r port path <"$dir/gw.out"
  "$tool" load "$port" "$path" "$streams" "$seconds" "$gw" 16384
  echo "server threads: $(grep Threads /proc/$gw/status | awk '{print $2}')"
  kill "$gw"
fi

if [ "${ONLY:-}" != gateway ]; then
  command -v nginx >/dev/null || scripts/install-deps.sh bench/deps.list
  command -v nginx >/dev/null || { echo "nginx could not be installed"; exit 0; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<EOF
master_process off;
daemon off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 12000; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    location / { limit_rate 16k; }
  }
}
EOF
  echo "== nginx (one process, limit_rate 16k) =="
  nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
  ng=$!
  pids+=("$ng")
  for _ in $(seq 50); do ss -ltn | grep -q "127.0.0.1:$port " && break; sleep 0.1; done
  "$tool" load "$port" /clip.rmvb "$streams" "$seconds" "$ng" 16384
  kill "$ng"
fi
