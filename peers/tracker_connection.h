// The HTTP tracker client's connection: connect, send one announce, read the answer, hand a
// redirect or the peer list to the task that asked, close. A TCP connection whose reading
// is HTTP instead of the peer wire.
#pragma once

#include <cstdint>
#include <memory>

#include "peers/tcp_connection.h"
#include "peers/tracker_request.h"
#include "peers/tracker_response.h"

namespace wexa {

// What a tracker connection needs of the task it announces for. Tasks implement it beside
// PeerHandler; the connection finds it through its handler, so a task that has let the
// connection go is never reached.
class TrackerSubject {
 public:
  virtual ~TrackerSubject() = default;
  // The announce for the tracker at this address and port (network order): task hash, our
  // peer id and port, bytes left, Host. False when the task cannot announce now.
  virtual bool announce_params(uint32_t addr_net, uint16_t port_net, AnnounceParams* out) = 0;
  // The tracker answered with peers or a redirect (never with a failure). Runs on the
  // connection's group thread; the connection closes right after.
  virtual void tracker_reply(Connection& c, const TrackerReply& r) = 0;
};

class TrackerConnection : public TcpConnection {
 public:
  // Outgoing, to the tracker's address and port in the peer record, for `task` (a
  // PeerHandler that is also a TrackerSubject).
  TrackerConnection(std::unique_ptr<PeerInfo> tracker, PeerHandler* task);

  // Sends the announce; with no task or no socket the connection closes instead.
  void on_connected(uint32_t now) override;
  // Reads the answer; once it is complete the task hears of it and the connection ends.
  bool on_readable(uint32_t now) override;

  // The answer as read so far (tests and diagnostics).
  const TrackerResponseReader& reader() const { return reader_; }

 private:
  bool report();

  TrackerResponseReader reader_;
};

}  // namespace wexa
