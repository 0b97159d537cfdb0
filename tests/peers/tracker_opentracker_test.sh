#!/bin/bash
# Our announce against a real HTTP tracker (Debian's opentracker) on loopback:
#   tracker_opentracker_test.sh ANNOUNCE_BINARY
#
# Debian's opentracker serves only the info-hashes listed in its whitelist (-w). Two announces
# for a listed hash from different ports and peer ids: the second answer names the first peer.
# A hash that is not listed gets the tracker's failure reason. Exits 77 (skipped) when
# opentracker is not installed or cannot start here.
set -uo pipefail
bin=${1:?usage: tracker_opentracker_test.sh ANNOUNCE_BINARY}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; [ -f "$state/ot.log" ] && sed 's/^/opentracker: /' "$state/ot.log"; exit 1; }
command -v opentracker >/dev/null || skip "opentracker is not installed (scripts/install-deps.sh)"
command -v python3 >/dev/null || skip "python3 is needed to pick a free port"

state=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null && for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

hash=5a17c0ffee0000000000000000000000000000a1
other=5a17c0ffee0000000000000000000000000000a2
echo "$hash" >"$state/whitelist"
# Run as root, the tracker drops to "nobody" before it reads the whitelist.
chmod 755 "$state"
chmod 644 "$state/whitelist"

# A free port for both TCP and UDP (the tracker binds both); retried if it is taken meanwhile.
free_port() {
  python3 -c 'import socket
t=socket.socket(); t.bind(("127.0.0.1",0)); p=t.getsockname()[1]
u=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1",p)); print(p)'
}
started=""
for _ in 1 2 3; do
  port=$(free_port) || continue
  # -d: the tracker changes into (and may chroot to) the state folder, where the whitelist is.
  (cd "$state" && exec opentracker -i 127.0.0.1 -p "$port" -P "$port" -w whitelist -d "$state") >"$state/ot.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
done
[ -n "$started" ] || { sed 's/^/opentracker: /' "$state/ot.log"; skip "opentracker did not start"; }
url="http://127.0.0.1:$port/announce"

out1=$("$bin" "$url" "$hash" 41001 1000 "WEXAPEERONE000000001") || fail "first announce: $out1"
echo "$out1"
out2=$("$bin" "$url" "$hash" 41002 0 "WEXAPEERTWO000000002") || fail "second announce: $out2"
echo "$out2"
echo "$out2" | grep -q '^answer status 200 interval [0-9]' || fail "second answer has no interval"
echo "$out2" | grep -qx 'peer 127.0.0.1:41001' || fail "the second announce does not learn the first peer"

out3=$("$bin" "$url" "$other" 41003 0)
rc=$?
echo "$out3"
[ $rc = 2 ] || fail "an unlisted hash was not refused (exit $rc)"
echo "$out3" | grep -q 'refused: .*not authorized' || fail "no failure reason for an unlisted hash"
echo "PASS"
