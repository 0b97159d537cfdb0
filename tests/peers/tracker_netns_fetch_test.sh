#!/bin/bash
# A fetch through a real tracker from a real BitTorrent seeder, in network namespaces:
#   tracker_netns_fetch_test.sh WEXASERVER_BINARY WEXACTL_BINARY [transmission|libtorrent]
#
#   <p>-trk  eth0 198.51.100.1/24  opentracker :6969 (the torrent's hash whitelisted)
#   <p>-seed eth0 198.51.100.2/24  the seeder on :6881, uTP, DHT and local discovery off:
#                                  transmission-daemon (default) or python3-libtorrent
#   <p>-wx   eth0 198.51.100.3/24  WexaServer, fetching task made from the torrent (wexactl)
#   all three on the bridge br0 of <p>-hub
#
# Documentation addresses (TEST-NET-2) are not private, so the server sees the seeder as another
# BitTorrent peer (kind 2) and the torrent's tracker as an outside one (the index server is on
# the namespace's own loopback, where nothing answers). Nothing leaves the namespaces.
# Exits 77 (skipped) where this cannot run: not root, no `ip netns`, no opentracker or libtorrent.
# Debugging: KEEP_STATE=1 keeps the folder with every log; WRAP="strace -f -o FILE" runs the
# server under a wrapper; EXTRA_ENV="NAME=value" adds a variable to the server's environment.
set -uo pipefail
server=${1:?usage: tracker_netns_fetch_test.sh WEXASERVER WEXACTL [transmission|libtorrent]}
ctl=${2:?usage: tracker_netns_fetch_test.sh WEXASERVER WEXACTL [transmission|libtorrent]}
seeder=${3:-transmission}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to build network namespaces"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v opentracker >/dev/null || skip "opentracker is not installed (scripts/install-deps.sh)"
# Debian's own interpreter: python3-libtorrent is installed for it, not for another python3.
py=/usr/bin/python3
"$py" -c 'import libtorrent' 2>/dev/null || skip "python3-libtorrent is not installed (scripts/install-deps.sh)"
[ "$seeder" = libtorrent ] || command -v transmission-daemon >/dev/null ||
  skip "transmission-daemon is not installed (scripts/install-deps.sh)"

p=wxtrk$$
hub=$p-hub trk=$p-trk seed=$p-seed wx=$p-wx
state=$(mktemp -d)
chmod 755 "$state"
pids=()
ip netns add "$hub" 2>/dev/null || { rmdir "$state"; skip "cannot create network namespaces here"; }

dump() {
  for f in "$state"/*.log; do [ -f "$f" ] && tail -n 40 "$f" | sed "s|^|$(basename "$f"): |"; done
}
fail() { echo "FAIL: $*"; dump; exit 1; }
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  for ns in $trk $seed $wx $hub; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP_STATE:-}" ] || rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

set -e
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
n=1
for ns in $trk $seed $wx; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add eth0 type veth peer name v$n netns "$hub"
  ip -n "$hub" link set v$n master br0
  ip -n "$hub" link set v$n up
  ip -n "$ns" addr add 198.51.100.$n/24 dev eth0
  ip -n "$ns" link set eth0 up
  n=$((n + 1))
done
set +e

# Content and torrent (made by libtorrent, announcing to the tracker).
mkdir -p "$state/seed" "$state/wx/Down" "$state/ot"
chmod 755 "$state/ot"
# transmission answers one outstanding 16 KiB request per bandwidth period (500 ms): about
# 32 KiB/s from it even with several requests in flight. Its file is smaller so the run stays
# short (4 pieces, the last one short).
size=3000000
[ "$seeder" = libtorrent ] || size=1000000
head -c $size /dev/urandom >"$state/seed/clip.rmvb"
hash=$("$py" - "$state/seed/clip.rmvb" "$state/clip.rmvb.torrent" <<'PY'
import sys, libtorrent as lt
path, out = sys.argv[1], sys.argv[2]
fs = lt.file_storage()
lt.add_files(fs, path)
# v1 only: transmission 3.00 refuses hybrid (v1+v2) torrents.
t = lt.create_torrent(fs, 262144, flags=lt.create_torrent.v1_only)
t.add_tracker("http://198.51.100.1:6969/announce")
lt.set_piece_hashes(t, path.rsplit("/", 1)[0])
data = lt.bencode(t.generate())
open(out, "wb").write(data)
print(str(lt.torrent_info(data).info_hashes().v1))
PY
) || fail "could not make the torrent"
echo "$hash" >"$state/ot/whitelist"
chmod 644 "$state/ot/whitelist"
echo "info hash $hash"

(cd "$state/ot" && exec ip netns exec "$trk" opentracker -i 198.51.100.1 -p 6969 -P 6969 -w whitelist -d "$state/ot") \
  >"$state/opentracker.log" 2>&1 &
pids+=($!)

if [ "$seeder" = libtorrent ]; then
  cat >"$state/seeder.py" <<'PY'
import sys, time, libtorrent as lt
torrent, folder, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
ses = lt.session({
    "listen_interfaces": "198.51.100.2:6881",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "enable_outgoing_utp": False, "enable_incoming_utp": False,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification
                  | lt.alert.category_t.tracker_notification | lt.alert.category_t.status_notification,
})
h = ses.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
end = time.time() + seconds
while time.time() < end:
    for a in ses.pop_alerts():
        print("%.1f %s: %s" % (time.time() % 1000, type(a).__name__, a.message()), flush=True)
    time.sleep(0.2)
PY
  ip netns exec "$seed" "$py" "$state/seeder.py" "$state/clip.rmvb.torrent" "$state/seed" 100 >"$state/seeder.log" 2>&1 &
  pids+=($!)

  # The seeder checks its file, then announces; wait for the tracker to know it.
  ok=""
  for _ in $(seq 150); do
    grep -q "tracker_reply_alert" "$state/seeder.log" && { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || fail "the seeder did not announce"
else
  # A fresh daemon per run: it verifies the content when the torrent is added, then seeds.
  mkdir -p "$state/tr"
  ip netns exec "$seed" transmission-daemon -f -g "$state/tr" -w "$state/seed" -C -O -Y --no-utp -M -et \
    -P 6881 -i 198.51.100.2 -r 127.0.0.1 -p 9091 -T --log-debug -e "$state/seeder.log" >/dev/null 2>&1 &
  pids+=($!)
  added=""
  for _ in $(seq 100); do
    ip netns exec "$seed" transmission-remote 127.0.0.1:9091 -a "$state/clip.rmvb.torrent" >"$state/remote.log" 2>&1 && { added=1; break; }
    sleep 0.1
  done
  [ -n "$added" ] || fail "transmission-daemon did not take the torrent"
  ok=""
  for _ in $(seq 200); do
    ip netns exec "$seed" transmission-remote 127.0.0.1:9091 -t 1 -i 2>/dev/null >"$state/seeder-info.log"
    # A seed without peers reads "Idle".
    grep -q "Percent Done: 100%" "$state/seeder-info.log" && grep -Eq "State: (Seeding|Idle)" "$state/seeder-info.log" &&
      { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || fail "transmission-daemon is not seeding"
  ok=""
  for _ in $(seq 150); do
    ip netns exec "$seed" transmission-remote 127.0.0.1:9091 -t 1 -it 2>/dev/null >"$state/seeder-trackers.log"
    grep -q "Got a list of" "$state/seeder-trackers.log" && { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || fail "transmission-daemon did not announce"
fi

cat >"$state/wx.env" <<EOF2
WEXA_HOME=$state/wx/
WEXA_STARTUP_DELAY_MS=0
WEXA_LOCAL_ADDR=198.51.100.3
WEXA_INDEX_SERVER=127.0.0.1:9
WEXA_INDEX_FALLBACK=127.0.0.1
WEXA_STUN_SERVERS=127.0.0.1:9,127.0.0.1:9
WEXA_SSDP=127.0.0.1:9
WEXA_SCM_DIR=$state/wx/scm/
WEXA_REGISTRY_DIR=$state/wx/registry/
${EXTRA_ENV:-}
EOF2
ip netns exec "$wx" env $(cat "$state/wx.env") ${WRAP:-} "$server" >"$state/wexaserver.log" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
  ip netns exec "$wx" "$ctl" info >/dev/null 2>&1 && { up=1; break; }
  sleep 0.2
done
[ -n "$up" ] || fail "WexaServer did not answer on its control port"
ip netns exec "$wx" "$ctl" fetch-torrent "$state/clip.rmvb.torrent" "$state/wx/Down/" || fail "fetch-torrent refused"

done=""
# transmission unchokes at its next rechoke (every 10 s), then sends 2 blocks a second.
for _ in $(seq 900); do
  if [ -f "$state/wx/Down/clip.rmvb" ] && cmp -s "$state/wx/Down/clip.rmvb" "$state/seed/clip.rmvb"; then done=1; break; fi
  sleep 0.1
done
ip netns exec "$wx" "$ctl" list >"$state/list.log" 2>&1
[ -n "$done" ] || fail "the file was not fetched byte-exact within 90 s"
echo "PASS: fetched $(stat -c %s "$state/wx/Down/clip.rmvb") bytes from the $seeder seeder through opentracker"
