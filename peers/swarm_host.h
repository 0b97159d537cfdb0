// What the peer swarm needs of the publishing engine that owns it. The engine implements it;
// tests may implement it over a single task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/digest.h"
#include "common/process_state.h"
#include "peers/handshake.h"
#include "peers/peer_info.h"
#include "platform/net.h"

namespace wexa {

class Connection;
class Task;

// Outgoing connection types.
enum class ConnectType : uint8_t {
  kUdp = 0,
  kTcp = 10,
  kTracker = 12,  // an HTTP tracker announce; no connect attempt is counted
};

class SwarmHost {
 public:
  virtual ~SwarmHost() = default;

  // Creates, places and starts an outgoing connection of a type above for the task. False
  // when nothing was started (the peer is dropped).
  virtual bool connect(ConnectType type, std::unique_ptr<PeerInfo> peer, Task& task) = 0;
  // Hands a 48-byte task message to the index-server client (it stamps the sequence).
  virtual void queue_index_message(std::vector<uint8_t> msg) = 0;
  // Another task with this hash, or null. Called while a task starts.
  virtual Task* find_other(const TaskHash& hash, const Task* self) = 0;
  // The port of our peer listener (what trackers and peers are told).
  virtual uint16_t listen_port() const = 0;
  // The state of the server this swarm belongs to: its peer id, addresses and settings. Two
  // engines in one process each have their own.
  virtual ProcessState& state() = 0;
};

}  // namespace wexa
