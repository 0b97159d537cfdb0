#include "peers/peer_info.h"

#include <cstring>

#include "common/digest.h"
#include "common/netaddr.h"

namespace wexa {

namespace {
Sha1Digest address_digest(uint32_t addr_net) {
  // The digest covers the 4 address bytes in network order, as they sit in memory.
  uint8_t a[4];
  std::memcpy(a, &addr_net, 4);
  return sha1(a, 4);
}
}  // namespace

PeerKindResult peer_kind(uint32_t addr_net, const PeerId& id) {
  bool plain = std::memcmp(id.data() + 4, "0000", 4) == 0;
  if (is_private_ipv4(addr_net)) return {PeerKind::kNetwork, false};
  Sha1Digest d = address_digest(addr_net);
  if (std::memcmp(d.data(), id.data(), 4) == 0) return {PeerKind::kNetwork, plain};
  return {PeerKind::kBitTorrent, false};
}

PeerId listed_peer_id(uint32_t addr_net, const uint8_t tail12[12]) {
  PeerId id{};
  Sha1Digest d = address_digest(addr_net);
  std::memcpy(id.data(), d.data(), 4);
  std::memcpy(id.data() + 4, "0000", 4);
  std::memcpy(id.data() + 8, tail12, 12);
  return id;
}

bool same_peer(const PeerId& a, const PeerId& b) {
  return std::memcmp(a.data() + 8, b.data() + 8, 12) == 0;
}

void PeerInfo::set_peer_id(const PeerId& id) {
  peer_id = id;
  PeerKindResult r = peer_kind(addr_net, id);
  kind = r.kind;
  plain_id = r.plain_id;
  // What the peer queues: our servers defer 64 requests per connection, other peers about 250.
  if (requests.empty()) window = RequestWindow(kind == PeerKind::kNetwork ? 64 : 250);
}

}  // namespace wexa
