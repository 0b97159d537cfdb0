// wexa_announce: one announce to an HTTP tracker with the server's own tracker client, from
// a shell. Prints the answer and exits 0 (peers), 1 (redirect), 2 (refused or failed).
//   wexa_announce URL INFO_HASH_HEX PORT LEFT [PEER_ID]
// PEER_ID is 20 characters (default "BT00001-000000000000").
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/bytes.h"
#include "common/netaddr.h"
#include "content/torrent_meta.h"
#include "content/tracker_url.h"
#include "peers/connection_group.h"
#include "peers/tracker_client.h"
#include "peers/tracker_connection.h"

namespace wexa {
namespace {

// Serves as both the connection's handler and the tracker subject: announce_params hands over the
// command-line params, and closed() stores the reply and wakes run(), which waits on cv for ended.
struct OneAnnounce : PeerHandler, TrackerSubject {
  AnnounceParams params;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  TrackerReply reply;

  void handshake(Connection&, const Handshake&) override {}
  void message(Connection&, const Frame&) override {}
  void closed(Connection& c) override {
    std::lock_guard<std::mutex> g(m);
    // What the connection read, failures included (only answers reach tracker_reply).
    if (auto* t = dynamic_cast<TrackerConnection*>(&c); t != nullptr && t->reader().done()) reply = t->reader().reply();
    ended = true;
    cv.notify_all();
  }
  bool announce_params(uint32_t, uint16_t, AnnounceParams* out) override {
    *out = params;
    return true;
  }
  void tracker_reply(Connection&, const TrackerReply&) override {}
};

int usage() {
  std::fprintf(stderr, "usage: wexa_announce URL INFO_HASH_HEX PORT LEFT [PEER_ID]\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  OneAnnounce a;
  const std::string url = argv[1];
  // INFO_HASH_HEX fills the task hash; text that hex_decode rejects ends in usage.
  if (!hex_decode(argv[2], a.params.task_hash.data(), a.params.task_hash.size())) return usage();
  const long port = std::strtol(argv[3], nullptr, 10);
  if (port <= 0 || port > 65535) return usage();
  a.params.port = static_cast<uint16_t>(port);
  // strtoll gives 0 for LEFT text with no leading number.
  a.params.left = std::strtoll(argv[4], nullptr, 10);
  a.params.peer_id = tracker_peer_id();
  if (argc == 6) {
    // PEER_ID must be exactly 20 characters, copied without its terminating zero.
    if (std::strlen(argv[5]) != 20) return usage();
    std::memcpy(a.params.peer_id.data(), argv[5], 20);
  }
  a.params.host = tracker_url_authority(url);
  TrackerResolver r;  // no own tracker here: every name is looked up
  uint32_t ip = 0;
  uint16_t port_net = 0;
  // An empty authority or a failed lookup ends with exit 2 before any connection is made.
  if (a.params.host.empty() || resolve_tracker_url(url, r, &ip, &port_net) != 0) {
    std::printf("cannot resolve %s\n", url.c_str());
    return 2;
  }
  // Swaps the two bytes of port_net, e.g. 0x391B becomes 0x1B39 (6969).
  auto peer = std::make_unique<PeerInfo>(ip, static_cast<uint16_t>((port_net >> 8) | (port_net << 8)));
  peer->set_peer_id(tracker_peer_id());
  ConnectionGroup group;
  if (!group.add(std::make_unique<TrackerConnection>(std::move(peer), &a))) return 2;
  {
    std::unique_lock<std::mutex> g(a.m);
    // ended is set under the same mutex, so a close before the wait starts is not missed; the
    // predicate also covers spurious wakes.
    if (!a.cv.wait_for(g, std::chrono::seconds(15), [&] { return a.ended; })) {
      std::printf("no answer within 15 s\n");
      return 2;
    }
  }
  // The group stops only after closed() has run, so reply is complete when read below.
  group.stop();
  const TrackerReply& rep = a.reply;
  switch (rep.kind) {
    case TrackerReplyKind::kAnswer:
      std::printf("answer status %d interval %lld peers %zu\n", rep.status, static_cast<long long>(rep.interval),
                  rep.peers.size());
      for (const TrackerPeer& p : rep.peers) std::printf("peer %s:%u\n", ipv4_text(p.addr_net).c_str(), p.port);
      return 0;
    case TrackerReplyKind::kRedirect:
      std::printf("redirect %s\n", rep.redirect_url.c_str());
      return 1;
    case TrackerReplyKind::kFailure:
      break;
  }
  // kFailure lands here; an empty failure text prints as "no answer".
  std::printf("failure: %s\n", rep.failure.empty() ? "no answer" : rep.failure.c_str());
  return 2;
}

}  // namespace
}  // namespace wexa

int main(int argc, char** argv) { return wexa::run(argc, argv); }
