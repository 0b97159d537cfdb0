// Shared pieces of the engine tests: a private program folder, an engine listening on an
// ephemeral loopback port, files of known bytes, and a scripted player client that speaks
// the peer wire over a plain blocking TCP socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/process_state.h"
#include "gateway/ip_rules.h"
#include "peers/framing.h"
#include "peers/handshake.h"
#include "peers/peer_wire.h"
#include "peers/task.h"
#include "platform/net.h"
#include "platform/ticks.h"
#include "protocol/index_wire.h"
#include "server/engine_core.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace wexa::test {

// A program folder of its own: Data/, FlexLog/, media files.
struct Home {
  TempDir dir;
  std::string root;
  explicit Home(const std::string& tag) : dir(tag), root(dir.path()) {
    std::filesystem::create_directories(root + "Data");
    std::filesystem::create_directories(root + "FlexLog");
  }
};

// What a server's swarm reads of its state: a peer id and the index address that stands for
// the network's own tracker (so published tasks are of this network).
inline void prepare_state(ProcessState& ps) {
  PeerId id{};
  std::memcpy(id.data(), "WEXA1234567800000000", 20);
  ps.settings.set_peer_id(id);
  ps.index_addr = loopback();
  ps.settings.connect_attempt_limit = 10;
}

struct EngineUnderTest {
  Home home;
  ProcessState ps;
  IpRules rules;
  std::unique_ptr<Engine> engine;

  explicit EngineUnderTest(const std::string& tag, const std::function<void(Engine::Options&)>& adjust = {})
      : home(tag) {
    prepare_state(ps);
    ps.program_folder = home.root;
    ps.data_folder = home.root + "Data/";
    ps.log_folder = home.root + "FlexLog/";
    ps.nat_type = 0;
    Engine::Options o;
    o.ps = &ps;
    o.rules = &rules;
    o.nat_test = false;
    o.any_port = true;
    o.port_mapping = false;
    if (adjust) adjust(o);
    engine = std::make_unique<Engine>(o);
  }
  int start() { return engine->start(); }
  uint16_t port() const { return ps.peer_port.load(); }
};

inline TaskSettings open_settings(uint8_t upload = 0, uint8_t connections = 50, uint8_t sources = 50) {
  TaskSettings s;
  s.limits = {upload, connections, sources};
  return s;
}

// Verified bytes, read as the task's threads write them: under the bitfield lock.
inline int64_t have_bytes(Task* t) {
  Lock g(t->meta().bitfield_lock);
  return t->meta().have_bytes;
}

// The index server's answer to a peer request, listing the given engines (at 127.0.0.1, or
// at 127.0.0.<hosts[i]>: every address of 127/8 reaches this machine).
inline std::vector<uint8_t> peer_list(const TaskHash& hash, const std::vector<uint16_t>& ports,
                                      const std::vector<uint8_t>& hosts = {}) {
  std::vector<index_wire::PeerEntry> peers(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    std::memcpy(peers[i].id_tail.data(), "tail00000000", 12);
    peers[i].id_tail[11] = static_cast<uint8_t>('0' + i);
    peers[i].addr = i < hosts.size() ? loopback_host(hosts[i]) : loopback();
    peers[i].port = ports[i];
  }
  return index_wire::encode_peer_list(0, hash, index_wire::kTaskOk, peers);
}

// A player of this network, scripted.
class WireClient {
 public:
  // from: the local address to connect from (network order; 0 = the system's choice).
  bool connect(uint16_t port, uint32_t from = 0) {
    s_ = Socket::tcp();
    if (!s_.valid()) return false;
    if (from != 0 && bind_ipv4(s_.get(), from, 0) != NetError::kOk) return false;
    if (connect_ipv4(s_.get(), loopback(), port) != NetError::kOk) return false;
    set_recv_timeout(s_.get(), 5000);
    return true;
  }
  bool send(const std::vector<uint8_t>& b) { return send_bytes(s_.get(), b.data(), b.size()) == static_cast<long>(b.size()); }
  bool send(const uint8_t* p, size_t n) { return send_bytes(s_.get(), p, n) == static_cast<long>(n); }

  // Sends our handshake; reads the answer. False when the server closed instead.
  bool handshake(const TaskHash& hash, bool wexa = true, const char* id = "WEXA0001000011112222") {
    PeerId pid{};
    std::memcpy(pid.data(), id, 20);
    auto h = encode_handshake(wexa ? PeerKind::kNetwork : PeerKind::kBitTorrent, hash, pid);
    if (!send(h.data(), h.size())) return false;
    uint8_t got[68];
    if (!read_exact(got, 68)) return false;
    answer_.assign(got, got + 68);
    return got[0] == 19;
  }
  const std::vector<uint8_t>& answer() const { return answer_; }

  bool read_exact(uint8_t* p, size_t n, uint32_t timeout_ms = 5000) {
    uint32_t start = tick_count();
    size_t got = 0;
    while (got < n) {
      if (tick_count() - start > timeout_ms) return false;
      long r = recv_bytes(s_.get(), p + got, n - got);
      if (r == 0) return false;
      if (r < 0) {
        NetError e = last_net_error();
        if (e == NetError::kWouldBlock || e == NetError::kTimedOut) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // One whole message (length field included); keep-alives skipped. False on close/time-out.
  bool read_message(std::vector<uint8_t>* m, uint32_t timeout_ms = 5000) {
    for (;;) {
      uint8_t len[4];
      if (!read_exact(len, 4, timeout_ms)) return false;
      uint32_t l = load_be32(len);
      if (l == 0) continue;
      if (l > (1u << 20)) return false;
      m->assign(len, len + 4);
      m->resize(4 + l);
      if (!read_exact(m->data() + 4, l, timeout_ms)) return false;
      return true;
    }
  }

  bool request(uint32_t index, uint32_t begin, uint32_t length) {
    const auto r = peer_wire::encode_request({index, begin, length});
    return send(r.data(), r.size());
  }
  bool simple(uint8_t id) {
    const auto m = peer_wire::encode_bare(id);
    return send(m.data(), m.size());
  }

  // True when the server closes the connection within the time (data before it is skipped).
  bool closed_within(uint32_t ms) {
    uint32_t start = tick_count();
    uint8_t buf[4096];
    while (tick_count() - start < ms) {
      long r = recv_bytes(s_.get(), buf, sizeof buf);
      if (r == 0) return true;
      if (r < 0) {
        NetError e = last_net_error();
        if (e == NetError::kWouldBlock || e == NetError::kTimedOut) continue;
        return true;  // reset
      }
    }
    return false;
  }
  void set_timeout(uint32_t ms) { set_recv_timeout(s_.get(), ms); }
  void close() { s_.close(); }

 private:
  Socket s_;
  std::vector<uint8_t> answer_;
};

// Reads messages until one with the given id arrives (true), or the connection ends.
inline bool read_until(WireClient& c, uint8_t id, uint32_t timeout_ms = 20000, std::vector<uint8_t>* got = nullptr) {
  std::vector<uint8_t> local;
  std::vector<uint8_t>& m = got != nullptr ? *got : local;
  const uint32_t start = tick_count();
  while (tick_count() - start < timeout_ms) {
    if (!c.read_message(&m, timeout_ms)) return false;
    if (m.size() >= 5 && m[4] == id) return true;
  }
  return false;
}

}  // namespace wexa::test
