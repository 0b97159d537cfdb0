#!/usr/bin/python3
"""The reference seeder of the benchmarks: Debian's python3-libtorrent seeding one file.

    lt_seeder.py FOLDER FILE LISTEN_ADDR PORT

Makes FOLDER/<FILE>.torrent (v1, what aria2c reads) announcing to a small HTTP tracker of its
own on LISTEN_ADDR that names only this seeder, so the downloader finds it and nothing else;
seeds with every limit off (DHT, local discovery, UPnP, NAT-PMP off); writes FOLDER/lt.ready
once seeding and ends when FOLDER/lt.stop appears (three minutes at most).
"""
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlparse

import libtorrent as lt

folder, name, addr, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


class Tracker(BaseHTTPRequestHandler):
    # The seeder's own announce gets no peers: connecting to itself would make libtorrent ban
    # its address, and the downloader's connection would then go unanswered.
    def do_GET(self):
        query = parse_qs(urlparse(self.path).query)
        own = query.get("port", [""])[0] == str(port)
        peers = b"" if own else socket.inet_aton(addr) + struct.pack(">H", port)
        body = b"d8:intervali1800e5:peers%d:" % len(peers) + peers + b"e"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


tracker = HTTPServer((addr, 0), Tracker)
threading.Thread(target=tracker.serve_forever, daemon=True).start()

fs = lt.file_storage()
lt.add_files(fs, os.path.join(folder, name))
t = lt.create_torrent(fs, 0, lt.create_torrent.v1_only)
t.add_tracker("http://%s:%d/announce" % (addr, tracker.server_address[1]))
lt.set_piece_hashes(t, folder)
torrent = os.path.join(folder, name + ".torrent")
open(torrent, "wb").write(lt.bencode(t.generate()))
s = lt.session({
    "listen_interfaces": "%s:%d" % (addr, port),
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "upload_rate_limit": 0, "download_rate_limit": 0, "unchoke_slots_limit": -1,
    "alert_mask": 0,
})
p = lt.add_torrent_params()
p.ti = lt.torrent_info(torrent)
p.save_path = folder
p.flags |= lt.torrent_flags.seed_mode
p.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
h = s.add_torrent(p)
# Ready once the torrent is active: a handshake before that is dropped.
for _ in range(300):
    if h.status().state == lt.torrent_status.seeding:
        break
    time.sleep(0.1)
open(os.path.join(folder, "lt.ready"), "w").write("ready\n")
deadline = time.time() + 180
while not os.path.exists(os.path.join(folder, "lt.stop")) and time.time() < deadline:
    time.sleep(0.2)
st = h.status()
print("seeder: state %s, uploaded %d, peers %d" % (st.state, st.total_payload_upload, st.num_peers))
