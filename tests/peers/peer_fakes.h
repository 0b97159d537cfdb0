// Stand-ins for a task and the engine, for the connection tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/connection.h"
#include "tests/support/wait.h"

namespace wexa::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Stands in for a task: records what reaches it and answers handshakes like one.
struct FakeTask : PeerHandler {
  TaskHash hash{};
  std::recursive_mutex m;  // re-entrant, like a task's connection lock
  std::condition_variable_any cv;
  std::vector<Handshake> handshakes;
  std::vector<Bytes> messages;
  std::vector<Connection*> conns;
  int closes = 0;
  int refuse_retries = 0;  // retry_request answers "not yet" this many times
  std::vector<Bytes> retried;
  std::vector<uint16_t> index_types;

  PeerId own{};  // the id its server gives in handshakes

  FakeTask() { hash.fill(0x5A); }
  void handshake(Connection& c, const Handshake& h) override {
    if (c.state() == Connection::kOneWay) c.send_handshake();  // the peer spoke first
    std::lock_guard<std::recursive_mutex> g(m);
    handshakes.push_back(h);
    conns.push_back(&c);
    cv.notify_all();
  }
  void message(Connection&, const Frame& f) override {
    std::lock_guard<std::recursive_mutex> g(m);
    messages.emplace_back(f.data, f.data + f.size);
    cv.notify_all();
  }
  void closed(Connection&) override {
    std::lock_guard<std::recursive_mutex> g(m);
    ++closes;
    cv.notify_all();
  }
  bool retry_request(Connection&, const uint8_t request[17]) override {
    std::lock_guard<std::recursive_mutex> g(m);
    if (refuse_retries > 0) {
      --refuse_retries;
      return false;
    }
    retried.emplace_back(request, request + 17);
    cv.notify_all();
    return true;
  }
  void index_message(Connection&, uint16_t type, const uint8_t*, size_t) override {
    std::lock_guard<std::recursive_mutex> g(m);
    index_types.push_back(type);
    cv.notify_all();
  }
  const TaskHash* task_hash() const override { return &hash; }
  PeerId own_peer_id() const override { return own; }

  template <class Pred>
  bool wait(Pred p) {
    std::unique_lock<std::recursive_mutex> g(m);
    return cv.wait_for(g, 60s, p);
  }
};

// Stands in for the engine: attaches every incoming handshake to the one task.
struct FakeEngine : PeerHandler {
  explicit FakeEngine(FakeTask* t) : task(t) {}
  FakeTask* task;
  void handshake(Connection& c, const Handshake& h) override {
    if (h.task_hash != task->hash) {
      c.close();
      return;
    }
    auto peer = std::make_unique<PeerInfo>(c.remote_addr(), c.remote_port());
    peer->set_peer_id(h.peer_id);
    c.attach(task, std::move(peer));
    task->handshake(c, h);
  }
  void message(Connection&, const Frame&) override {}
};

}  // namespace wexa::test
