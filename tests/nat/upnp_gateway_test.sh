#!/bin/bash
# Port mapping against a real UPnP gateway (Debian's miniupnpd) in network namespaces:
#   upnp_gateway_test.sh UPNPMAP_BINARY [WEXASERVER_BINARY]
#
#   <p>-cli  eth0 10.78.0.2/24 ---- lan0 10.78.0.1/24  <p>-rtr  wan0 203.0.113.254/24 ---- eth0 203.0.113.1/24  <p>-pub
#                                   (miniupnpd: search and HTTP on lan0,   + 11.78.0.254/32 (external address)
#                                    forwards on wan0)
#
# The search is sent by unicast to the router's LAN address (WEXA_SSDP), never to the multicast
# group. The external address is a public-looking one because the gateway refuses to forward for
# reserved ones; it exists only in these namespaces, which have no route off the machine.
# Exits 77 (skipped) where namespaces cannot be built: not root, no `ip netns`, no miniupnpd/nft.
set -uo pipefail
bin=${1:?usage: upnp_gateway_test.sh UPNPMAP_BINARY [WEXASERVER_BINARY]}
server=${2:-}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to build network namespaces"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v miniupnpd >/dev/null && command -v nft >/dev/null || skip "miniupnpd or nft missing (scripts/install-deps.sh)"

p=wxupnp$$
cli=$p-cli rtr=$p-rtr pub=$p-pub
ext_ip=11.78.0.254
state=$(mktemp -d)
pids=()
ip netns add "$cli" 2>/dev/null || { rmdir "$state"; skip "cannot create network namespaces here"; }

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  for ns in $cli $rtr $pub; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP_STATE:-}" ] || rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

set -e
ip netns add "$rtr"
ip netns add "$pub"
for ns in $cli $rtr $pub; do ip -n "$ns" link set lo up; done
ip -n "$rtr" link add lan0 type veth peer name eth0 netns "$cli"
ip -n "$rtr" link add wan0 type veth peer name eth0 netns "$pub"
ip -n "$rtr" addr add 10.78.0.1/24 dev lan0
ip -n "$rtr" addr add 203.0.113.254/24 dev wan0
ip -n "$rtr" addr add $ext_ip/32 dev wan0
ip -n "$cli" addr add 10.78.0.2/24 dev eth0
ip -n "$pub" addr add 203.0.113.1/24 dev eth0
for l in "$rtr lan0" "$rtr wan0" "$cli eth0" "$pub eth0"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$cli" route add default via 10.78.0.1
ip -n "$pub" route add $ext_ip/32 via 203.0.113.254
ip netns exec "$rtr" sysctl -qw net.ipv4.ip_forward=1

# the chains the gateway fills with its forwards
ip netns exec "$rtr" nft -f - <<N
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
N
cat > "$state/miniupnpd.conf" <<C
ext_ifname=wan0
ext_ip=$ext_ip
listening_ip=lan0
http_port=5000
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
notify_interval=60
uuid=3e1f2a4c-7a1b-4c2d-9e3f-00000000b7ab
lease_file=$state/upnp.leases
allow 1024-65535 10.78.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
C
# -d keeps it in the foreground, so $! is its PID; -1 makes it describe itself as IGD version 1
ip netns exec "$rtr" miniupnpd -1 -d -f "$state/miniupnpd.conf" -P "$state/miniupnpd.pid" >"$state/miniupnpd.log" 2>&1 &
pids+=($!)
set +e
for _ in $(seq 50); do ip netns exec "$rtr" ss -Htln | grep -q ':5000 ' && break; sleep 0.1; done
ip netns exec "$rtr" ss -Htln | grep -q ':5000 ' || { echo "FAIL: miniupnpd did not start"; cat "$state/miniupnpd.log"; exit 1; }

fail=0
in_cli() { ip netns exec "$cli" env WEXA_SSDP=10.78.0.1:1900 "$@"; }
forwards() { ip netns exec "$rtr" nft list chain inet filter prerouting_miniupnpd 2>/dev/null; }
has_forward() {  # the gateway's rule set may lag its answer a little: look a few times (max 2 s)
  for _ in $(seq 20); do forwards | grep -q "dport $1 .*10\.78\.0\.2" && return 0; sleep 0.1; done
  return 1
}
connect_from_pub() { ip netns exec "$pub" timeout 3 bash -c "exec 3<>/dev/tcp/$ext_ip/$1" 2>/dev/null; }

# 1. map a TCP port, reach it from outside through the gateway, delete it at the end
ip netns exec "$cli" env WEXA_SSDP=10.78.0.1:1900 "$bin" 40000 --listen --hold-ms 15000 >"$state/map.out" 2>&1 &
tool=$!
pids+=($tool)
for _ in $(seq 150); do grep -q '^mapped\|^add failed' "$state/map.out" && break; sleep 0.1; done
cat "$state/map.out"
ext=$(sed -n 's/^mapped TCP \([0-9]*\) -> 10\.78\.0\.2:40000 via http:\/\/10\.78\.0\.1:5000\/.*/\1/p' "$state/map.out")
if [ "$ext" != 40000 ]; then
  echo "FAIL: no mapping of port 40000 through the gateway"; fail=1
else
  has_forward 40000 || { echo "FAIL: the gateway holds no forward for 40000"; forwards; fail=1; }
  connect_from_pub 40000 || { echo "FAIL: port 40000 not reachable at $ext_ip from outside"; fail=1; }
fi
for _ in $(seq 200); do kill -0 $tool 2>/dev/null || break; sleep 0.1; done
wait $tool
status=$?
cat "$state/map.out"
[ $status = 0 ] || { echo "FAIL: mapping tool exited with $status"; fail=1; }
grep -q '^accepted 203\.0\.113\.1:' "$state/map.out" || { echo "FAIL: the outside connection did not reach the host"; fail=1; }
grep -q '^deleted' "$state/map.out" || { echo "FAIL: the tool did not finish"; fail=1; }
if forwards | grep -q "dport 40000 "; then echo "FAIL: forward for 40000 still there after deletion"; forwards; fail=1; fi
connect_from_pub 40000 && { echo "FAIL: port 40000 still reachable after deletion"; fail=1; }

# 2. a port the gateway's rules refuse: result 3 after one request, nothing forwarded
in_cli "$bin" 80 >"$state/refused.out" 2>&1
status=$?
cat "$state/refused.out"
[ $status = 3 ] || { echo "FAIL: a refused mapping should give 3, got $status"; fail=1; }
grep -q '^add failed: 3 External NAT port in use$' "$state/refused.out" || { echo "FAIL: wrong refusal text"; fail=1; }

# 3. a host that is not behind a router sends nothing and gets 4
in_cli env WEXA_LOCAL_ADDR=198.51.100.2 "$bin" 40001 >"$state/public.out" 2>&1
status=$?
[ $status = 4 ] || { echo "FAIL: a public host address should give 4, got $status"; fail=1; }

# 4. WexaServer behind the gateway (no STUN answer, a private address): its peer port is mapped
#    at start (30000 + the last octet) and the mapping is deleted at a clean stop
if [ -n "$server" ]; then
  home=$state/home/
  mkdir -p "$home"
  ip netns exec "$cli" env WEXA_SSDP=10.78.0.1:1900 WEXA_HOME="$home" WEXA_STARTUP_DELAY_MS=0 \
    WEXA_CONTROL_PORT=18082 WEXA_PEER_PORT=18080 WEXA_INDEX_SERVER=127.0.0.1:9 \
    WEXA_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9 WEXA_SCM_DIR="$state/scm/" "$server" >"$state/server.out" 2>&1 &
  srv=$!
  pids+=($srv)
  for _ in $(seq 300); do grep -q 'WexaServer started' "$state/server.out" && break; sleep 0.1; done
  peer=$(sed -n 's/.*WexaServer started: peer port \([0-9]*\),.*/\1/p' "$state/server.out")
  if [ "$peer" != 30002 ]; then
    echo "FAIL: WexaServer did not listen on the mapped port 30002 (peer port '$peer')"; cat "$state/server.out"; fail=1
  else
    has_forward 30002 || { echo "FAIL: the gateway holds no forward for WexaServer's port"; forwards; fail=1; }
    connect_from_pub 30002 || { echo "FAIL: WexaServer's port not reachable at $ext_ip from outside"; fail=1; }
  fi
  kill -TERM $srv
  for _ in $(seq 200); do kill -0 $srv 2>/dev/null || break; sleep 0.1; done
  wait $srv
  status=$?
  [ $status = 0 ] || { echo "FAIL: WexaServer exited with $status"; cat "$state/server.out"; fail=1; }
  if forwards | grep -q "dport 30002 "; then
    echo "FAIL: WexaServer's forward still there after its stop"; forwards; cat "$state/server.out"; fail=1
  fi
fi

if [ $fail != 0 ]; then echo "--- miniupnpd log"; cat "$state/miniupnpd.log"; exit 1; fi
echo "PASS: mapped, reached from outside and deleted at the gateway${server:+ (WexaServer too)}"
