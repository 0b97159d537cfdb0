#!/bin/bash
# NAT type detection against a real RFC 3489 server (stund) behind a real Linux NAT of one type,
# built in network namespaces by the natlab scripts:
#   stun_natlab_test.sh NATCHECK_BINARY TYPE
# TYPE: open, symfw, full-cone, restricted, port-restricted, symmetric or blocked.
# Exits 77 (skipped) when this machine cannot build the lab: not root, no `ip netns`, no stund or
# nft, or no natlab folder (NATLAB_DIR, default ../shared/natlab beside the repository).
set -uo pipefail
bin=${1:?usage: stun_natlab_test.sh NATCHECK TYPE}
type=${2:?usage: stun_natlab_test.sh NATCHECK TYPE}
root=$(cd "$(dirname "$0")/../.." && pwd)
lab=${NATLAB_DIR:-$root/../shared/natlab}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to build network namespaces"
[ -x "$lab/run.sh" ] || skip "no natlab scripts at $lab (set NATLAB_DIR)"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v stund >/dev/null && command -v nft >/dev/null || skip "stund or nft missing (scripts/install-deps.sh)"

# Our own namespace names, so that a lab someone else has up on this machine is left alone.
export NATLAB_PREFIX=wxstun$$
probe=$NATLAB_PREFIX-probe
ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces here"
ip netns del "$probe"

cleanup() { "$lab/down.sh" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

case $type in
  open) want=0 ;; full-cone) want=1 ;; restricted) want=2 ;; port-restricted) want=3 ;;
  symmetric) want=4 ;; symfw) want=5 ;; blocked) want=6 ;; *) echo "unknown type $type"; exit 2 ;;
esac

# The detection as the server runs it: primary host, then (only when blocked) the secondary.
out=$("$lab/run.sh" "$type" -- bash -c '
  WEXA_STUN_SERVERS=$NATLAB_STUN_PRIMARY:$NATLAB_STUN_PORT,$NATLAB_STUN_ALT:$NATLAB_STUN_PORT "$0"
  echo "exit=$? expected=$NATLAB_EXPECTED public=$NATLAB_PUBLIC_IP"' "$bin" 2>&1)
status=$?
echo "$out"
[ $status = 0 ] || { echo "FAIL: lab or detection failed (status $status)"; exit 1; }

fail=0
check() { if ! grep -qE "$1" <<<"$out"; then echo "FAIL: $2"; fail=1; fi; }
check "^exit=$want expected=$want " "detection should report class $want for $type"
public=$(sed -n 's/.* public=//p' <<<"$out")
tests=$(grep -c 'STUN client version' <<<"$out")
if [ "$type" = blocked ]; then
  [ "$tests" = 2 ] || { echo "FAIL: blocked primary should fall back to the secondary host ($tests tests)"; fail=1; }
else
  [ "$tests" = 1 ] || { echo "FAIL: an answering primary should be the only host tested ($tests tests)"; fail=1; }
  check "^mapped address ${public//./\\.}:[0-9]+$" "mapped address should be $public"
  check "NAT type: [a-z-]+, external ${public//./\\.}:[0-9]+$" "the NAT line should name $public"
fi
[ $fail = 0 ] && echo "PASS: $type detected as class $want"
exit $fail
