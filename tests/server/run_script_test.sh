#!/usr/bin/env bash
# scripts/run.sh as an operator runs it (without its install and build steps): it says "ready"
# once the server's control port answers, WexaIndex listens on loopback only, Ctrl-C stops
# both, and every program the script runs or names is one it builds.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/wexa-run-XXXXXX)
runner=
cleanup() {
  [ -n "$runner" ] && kill -TERM -- "-$runner" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/out" ] && cat "$work/out"; exit 1; }

# Every program path the script runs is among the targets it builds.
built=$(sed -n 's/^targets=(\(.*\))$/\1/p; s/^\[ .* \] && targets+=(\(.*\))$/\1/p' "$src/scripts/run.sh" | tr ' ' '\n')
for prog in $(grep -o '\$build/[a-z/]*/[A-Za-z]*' "$src/scripts/run.sh" | sed 's|.*/||' | sort -u); do
  grep -qx "$prog" <<<"$built" || fail "run.sh runs $prog but does not build it"
done
# Test lists (trackers, BitTorrent daemons, browsers) are never installed by it.
grep -q 'install-deps.sh "${lists\[@\]}"' "$src/scripts/run.sh" || fail "run.sh installs other lists"
grep -E 'lists\+?=\(' "$src/scripts/run.sh" | grep -qvE 'deps/(build|manager)\.list' && fail "run.sh names a test list"

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
control=$(port)
index=$(port)
export WEXA_CONTROL_PORT=$control WEXA_PEER_PORT=0 WEXA_INDEX_SERVER=127.0.0.1:$index
export WEXA_STARTUP_DELAY_MS=0 WEXA_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9 WEXA_SSDP=127.0.0.1:9
unset WEXA_INDEX_BIND WEXA_NO_INDEX WEXA_MANAGER
# A process group of its own, as a terminal's foreground job has, so Ctrl-C can be sent to it.
set -m
"$src/scripts/run.sh" --no-build --build-dir "$build" --dir "$work/home" >"$work/out" 2>&1 &
runner=$!
set +m
for _ in $(seq 1200); do grep -q '^ready' "$work/out" && break; kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
grep -q "^ready: control port 127.0.0.1:$control answers" "$work/out" || fail "no ready line"
(exec 3<>"/dev/tcp/127.0.0.1/$control") 2>/dev/null || fail "ready, but the control port does not answer"
grep -q "WexaServer started" "$work/out" || fail "the server's banner is missing"
grep -q "WexaIndex listening on UDP 127.0.0.1:$index" "$work/out" || fail "WexaIndex is not bound to loopback"

# Ctrl-C (SIGINT to the job's process group): the server and the index server end with the script.
kill -INT -- "-$runner"
for _ in $(seq 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && fail "run.sh did not end at Ctrl-C"
wait "$runner"; rc=$?
runner=
[ "$rc" = 0 ] || fail "run.sh exit code $rc after Ctrl-C"
(exec 3<>"/dev/tcp/127.0.0.1/$control") 2>/dev/null && fail "the server still runs after Ctrl-C"
grep -q "WexaIndex stopped" "$work/out" || fail "WexaIndex did not stop"

# A server that cannot start (its control port taken) ends run.sh with its exit code.
python3 -c '
import socket, subprocess, sys, os
s = socket.socket(); s.bind(("0.0.0.0", 0)); s.listen(1)
env = dict(os.environ, WEXA_CONTROL_PORT=str(s.getsockname()[1]), WEXA_NO_INDEX="1")
r = subprocess.run(sys.argv[1:], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
print(r.stdout)
sys.exit(0 if r.returncode == 1 and "ended before it was ready (exit code 1)" in r.stdout else 1)
' "$src/scripts/run.sh" --no-build --build-dir "$build" --dir "$work/home2" >"$work/out" 2>&1 ||
  fail "a server that cannot start is not reported by run.sh"
echo "PASS: run.sh says ready, binds WexaIndex to loopback, stops on Ctrl-C and reports a failed start"
