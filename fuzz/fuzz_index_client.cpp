// The index-server client's datagram handler and timers: the input is cut into datagrams,
// each from the index's own address or a stranger, with the clock moved between them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "peers/connection.h"
#include "server/index_client.h"

namespace {

// Takes a session's first handshake like the engine and a task would (or refuses it).
struct SessionTask : wexa::PeerHandler {
  wexa::TaskHash hash{};
  void handshake(wexa::Connection& c, const wexa::Handshake& h) override {
    if (h.task_hash[0] & 1) {
      c.close();
      return;
    }
    hash = h.task_hash;
    auto peer = std::make_unique<wexa::PeerInfo>(c.remote_addr(), c.remote_port());
    peer->set_peer_id(h.peer_id);
    c.attach(this, std::move(peer));
    c.send_handshake();
  }
  void message(wexa::Connection& c, const wexa::Frame& f) override {
    if (f.size > 0 && f.data[f.size - 1] == 0xEE) c.close();
  }
  const wexa::TaskHash* task_hash() const override { return &hash; }
};

struct NullEngine : wexa::IndexEngine {
  SessionTask task;
  wexa::PeerHandler* session_handler() override { return &task; }
  void index_answer(uint16_t type, const uint8_t* msg, size_t n) override {
    // The client promises the task's minimum: the hash and the status byte.
    if (n < 29 || type < 772 || type > 776) __builtin_trap();
    volatile uint8_t status = msg[28];
    (void)status;
  }
  bool wants_peer(const wexa::TaskHash&, const wexa::PeerId&) override { return true; }
  void connect_peer(const wexa::TaskHash&, const wexa::PeerId&, uint32_t, uint16_t, bool) override {}
  void reannounce() override {}
};

uint32_t loopback() {
  uint32_t a = 0;
  wexa::parse_ipv4("127.0.0.1", &a);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullEngine engine;
  wexa::ProcessState& ps = wexa::process();
  ps.nat_type = 3;  // never 6 or more: no NAT test from inside the fuzzer
  wexa::IndexClient::Hooks hooks;
  hooks.nat_retest = [] { return uint8_t{6}; };
  hooks.resolve = [](const std::string&, uint32_t* a) {
    *a = loopback();
    return true;
  };
  // Nothing leaves the process: redirects and introductions name addresses from the input.
  hooks.send = [](const uint8_t*, size_t n, uint32_t, uint16_t) {
    if (n > 1500) __builtin_trap();
  };
  // Sequences the input can name, so that answers reach their handlers.
  hooks.first_counter = [] { return 0u; };
  wexa::IndexClient client(&engine, hooks);
  const uint16_t index_port = 9;
  uint32_t now = 1000;
  if (!client.open(loopback(), index_port, "index.test", now)) return 0;
  // Each record: 1 byte flags (bit 0: from a stranger), 1 byte clock step in 100 ms,
  // 2 bytes length (big-endian), then the datagram.
  size_t pos = 0;
  int records = 0;
  while (pos + 4 <= size && records++ < 64) {
    const bool stranger = data[pos] & 1;
    const uint16_t session_port = static_cast<uint16_t>(20 + (data[pos] >> 1 & 3));
    now += data[pos + 1] * 100u;
    size_t n = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    if (n > size - pos) n = size - pos;
    if (n > 1500) n = 1500;
    // Index answers come from the index (or a stranger); peer-session datagrams from one of
    // four peers.
    const bool session = n >= 4 && (static_cast<size_t>(data[pos]) << 24 | data[pos + 1] << 16 |
                                     data[pos + 2] << 8 | data[pos + 3]) == n;
    client.on_datagram(data + pos, n, loopback(),
                       session ? session_port : stranger ? uint16_t{10} : client.destination_port(),
                       now);
    client.on_timers(now);
    pos += n;
  }
  return 0;
}
