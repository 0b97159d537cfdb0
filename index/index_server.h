// WexaIndex's tables and answers: which servers are logged in, which tasks they offer or
// seek, and what each datagram from a server gets back. No sockets here: a datagram goes in
// with its sender and a tick count, answers come out through a Sender, so the same code
// runs on the UDP loop, in tests and under the fuzzer.
//
// A client is known by the UDP address and port its log-in came from; its peer id tail
// (bytes 8-19, which survive the id's rewrite after log-in) finds it for introductions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/digest.h"
#include "common/settings.h"

namespace wexa {

struct IndexLimits {
  size_t max_clients = 100000;
  size_t max_tasks_per_client = 1024;   // tasks offered or sought by one client
  size_t max_peers_per_answer = 50;     // entries of a 774 answer (the wire allows 50)
  uint32_t expire_ms = 180000;          // a client silent this long is dropped
};

// Where answers go.
class IndexSender {
 public:
  virtual ~IndexSender() = default;
  virtual void send(uint32_t addr_net, uint16_t port, const uint8_t* p, size_t n) = 0;
};

struct IndexCounters {
  uint64_t datagrams = 0;   // every datagram handed in
  uint64_t ignored = 0;     // too short, wrong length field, unknown type
  uint64_t answered = 0;    // datagrams that produced at least one answer
  uint64_t logins = 0;
  uint64_t expired = 0;
};

// The introduction mode for a server behind NAT type `contactor` that should reach a peer
// behind NAT type `target`.
uint8_t introduction_mode(uint8_t contactor, uint8_t target);

class IndexServer {
 public:
  explicit IndexServer(IndexLimits limits = {});

  // One datagram from addr:port. Anything malformed is counted and ignored.
  void handle(const uint8_t* p, size_t n, uint32_t addr_net, uint16_t port, uint32_t now,
              IndexSender& out);
  // Drops clients silent for longer than the expiry; cheap to call often (it sweeps at most
  // once a second).
  void expire(uint32_t now);

  size_t client_count() const { return clients_.size(); }
  size_t task_count() const { return tasks_.size(); }
  const IndexCounters& counters() const { return counters_; }
  const IndexLimits& limits() const { return limits_; }

 private:
  using Tail = std::array<uint8_t, 12>;
  struct TailHash {
    size_t operator()(const Tail& t) const;
  };
  struct HashHash {
    size_t operator()(const TaskHash& h) const;
  };

  struct Client {
    uint32_t addr = 0;       // where its datagrams come from (external address)
    uint16_t port = 0;       // its UDP port: answers, and incoming UDP peer sessions
    Tail tail{};
    PeerId id{};             // as it will read after the log-in answer
    uint32_t local_addr = 0;
    uint16_t peer_port = 0;  // its TCP peer listener
    uint8_t nat = 0;
    uint32_t last_seen = 0;
    std::vector<TaskHash> tasks;  // offered or sought, each once
  };
  struct TaskEntry {
    std::vector<uint64_t> offerers;  // client keys
    std::vector<uint64_t> seekers;
    uint32_t rotate = 0;             // spreads 774 answers over many offerers
  };

  static uint64_t key(uint32_t addr, uint16_t port) { return uint64_t{addr} << 16 | port; }

  void on_login(const uint8_t* p, size_t n, uint32_t addr, uint16_t port, uint32_t now,
                IndexSender& out);
  void on_task_message(const uint8_t* p, size_t n, uint32_t addr, uint16_t port, uint32_t now,
                       IndexSender& out);
  void on_relay(const uint8_t* p, size_t n, uint32_t addr, uint16_t port, IndexSender& out);

  void drop_client(uint64_t k);
  // Makes the client a party of the task; false when its task bound is reached.
  bool join_task(uint64_t k, Client& c, const TaskHash& h);
  void leave_task(uint64_t k, Client& c, const TaskHash& h, bool offer, bool seek);
  void peer_list(uint64_t self, const TaskHash& h, uint32_t seq, uint32_t addr, uint16_t port,
                 IndexSender& out);

  IndexLimits limits_;
  std::unordered_map<uint64_t, Client> clients_;
  std::unordered_map<Tail, uint64_t, TailHash> by_tail_;
  std::unordered_map<TaskHash, TaskEntry, HashHash> tasks_;
  uint32_t seq_ = 0;  // numbers the introductions we send
  uint32_t last_sweep_ = 0;
  bool swept_ = false;
  IndexCounters counters_;
};

}  // namespace wexa
