#include "peers/tracker_connection.h"

#include <cstdio>

#include "common/log.h"
#include "common/netaddr.h"

namespace wexa {

namespace {
// A tracker's text as one harmless line.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) == 0x7F) c = '?';
  return out;
}
}  // namespace

TrackerConnection::TrackerConnection(std::unique_ptr<PeerInfo> tracker, PeerHandler* task)
    : TcpConnection(std::move(tracker), task) {}

void TrackerConnection::on_connected(uint32_t now) {
  last_activity_ = now;
  const HeldHandler h = hold_handler();
  auto* subject = dynamic_cast<TrackerSubject*>(h.get());
  AnnounceParams a;
  // The tracker record names the tracker as the task's map has it.
  const uint32_t addr = peer_ ? peer_->addr_net : 0;
  const uint16_t port = peer_ ? peer_->port : 0;
  const uint16_t port_net = static_cast<uint16_t>((port >> 8) | (port << 8));
  if (subject == nullptr || !sock_.valid() || !subject->announce_params(addr, port_net, &a)) {
    close();
    return;
  }
  const std::string req = announce_request(a);
  if (send(reinterpret_cast<const uint8_t*>(req.data()), req.size()) < 0) close();
}

bool TrackerConnection::on_readable(uint32_t now) {
  uint8_t buf[2048];
  for (;;) {
    long n = recv_bytes(sock_.get(), buf, sizeof buf);
    if (n > 0) {
      last_activity_ = now;
      if (reader_.feed(buf, static_cast<size_t>(n)) == TrackerResponseReader::State::kDone) return report();
    } else if (n == 0) {
      reader_.finish();
      return report();
    } else if (last_net_error() == NetError::kWouldBlock) {
      return true;
    } else {
      return false;
    }
  }
}

// Hands the answer on; false in every case, because the connection has done its work.
bool TrackerConnection::report() {
  const TrackerReply& r = reader_.reply();
  if (r.kind == TrackerReplyKind::kFailure) {
    // Only a refusal in the tracker's own words is worth a line for the operator.
    if (r.refused)
      log_warn("tracker %s:%u refused: %.200s", ipv4_text(peer_ ? peer_->addr_net : 0).c_str(),
               static_cast<unsigned>(peer_ ? peer_->port : 0), printable(r.failure).c_str());
    return false;
  }
  const HeldHandler h = hold_handler();
  if (h && h->takes_messages()) {
    if (auto* subject = dynamic_cast<TrackerSubject*>(h.get())) subject->tracker_reply(*this, r);
  }
  return false;
}

}  // namespace wexa
