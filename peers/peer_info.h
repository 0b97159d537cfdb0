// What we know about one remote peer: its address, id, kind and the request outstanding
// towards it. Owned by the connection that talks to the peer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/rate_meter.h"
#include "common/settings.h"
#include "peers/request_window.h"

namespace wexa {

// Peers of this network speak "WEXA protocol"; every other BitTorrent peer is kind 2.
enum class PeerKind : int32_t { kNetwork = 1, kBitTorrent = 2 };

struct PeerKindResult {
  PeerKind kind;
  bool plain_id;  // bytes 4..7 of the id read "0000" (such peers take 4-block requests)
};

// A peer on a private or local address is one of ours. Elsewhere a peer of this network
// proves itself by starting its id with the first 4 bytes of SHA-1 over its IPv4 address
// (the index server hands out ids that way).
PeerKindResult peer_kind(uint32_t addr_net, const PeerId& id);

// The id we know for a peer from an index-server peer list: the address digest prefix,
// "0000", then the 12-byte tail the list carries.
PeerId listed_peer_id(uint32_t addr_net, const uint8_t tail12[12]);

// True when two peer ids name the same peer: the last 12 bytes decide, because the first
// 8 change with the peer's external address and its plain-id form.
bool same_peer(const PeerId& a, const PeerId& b);

struct PeerInfo {
  static constexpr int32_t kNone = -1;

  PeerInfo() { peer_id.fill('0'); }
  PeerInfo(uint32_t addr, uint16_t port_host) : PeerInfo() {
    addr_net = addr;
    port = port_host;
    set_peer_id(peer_id);
  }

  // Stores the id and derives the kind and plain-id flag from it and the address.
  void set_peer_id(const PeerId& id);

  // A block request outstanding towards the peer.
  struct Sent {
    uint32_t piece = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    uint32_t at = 0;    // tick it went out
    bool in_use = false;  // the window was full with it: its reply may grow the window
  };
  // The requests outstanding, oldest first, and the window that bounds them; the last few
  // requests given up (cancelled, expired, thrown away by a choke) whose replies may still
  // be on their way. Set by whichever thread asks, read by the link's own; the owning task's
  // connection lock guards them.
  std::vector<Sent> requests;
  std::vector<Sent> given_up;
  RequestWindow window;
  uint32_t addr_net = 0;            // network byte order
  uint16_t port = 0;                // host byte order; wire records store it big-endian
  PeerId peer_id{};
  PeerKind kind = PeerKind::kBitTorrent;
  bool plain_id = false;
  // Its handshake carried reserved "ex": it takes our extension messages (kind 2 only).
  bool marks_extensions = false;
  uint8_t nat_type = 0;             // as the index server reported it
  // Transport flag: the index server introduced this peer for a UDP session (mode 1). The
  // peer expects our open datagram, so a UDP connection sends it at once rather than asking
  // for an introduction of its own.
  bool udp_introduced = false;
  std::vector<uint8_t> bitfield;    // empty until the peer sends one
  // Per-peer traffic over 10 s; the task that owns the connection guards them.
  RateMeter download;
  RateMeter upload;
};

}  // namespace wexa
