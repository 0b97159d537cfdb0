// The peer connection layer: idle connections held by connection groups (resident memory
// and CPU per second), framing of piece messages, and the UDP reliability layer in memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/netaddr.h"
#include "peers/connection_group.h"
#include "peers/peer_wire.h"
#include "peers/tcp_connection.h"
#include "peers/udp_session.h"
#include "platform/sysinfo.h"
#include "platform/ticks.h"

namespace wexa {
namespace {

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Attaches every handshake to itself and answers it, as a task would.
struct IdleTask : PeerHandler {
  TaskHash hash{};
  std::atomic<int> attached{0};
  void handshake(Connection& c, const Handshake& h) override {
    if (!c.peer()) {
      auto p = std::make_unique<PeerInfo>(c.remote_addr(), c.remote_port());
      p->set_peer_id(h.peer_id);
      c.attach(this, std::move(p));
    }
    if (c.state() == Connection::kOneWay) c.send_handshake();
    ++attached;
  }
  void message(Connection&, const Frame&) override {}
  void closed(Connection&) override { ++closes; }
  std::atomic<int> closes{0};
  const TaskHash* task_hash() const override { return &hash; }
};

// N peers connect, handshake and then stay silent. The server side sits in groups of 50,
// as the engine places them. The hold time is WEXA_BENCH_HOLD_S seconds (default 10).
void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  raise_open_file_limit();
  const uint32_t lo = loopback_ipv4();
  IdleTask task;
  std::vector<std::unique_ptr<ConnectionGroup>> groups;
  std::mutex gm;
  auto place = [&](std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> g(gm);
    for (auto& grp : groups) {
      if (grp->size() < ConnectionGroup::kFillLimit) {
        grp->add(std::move(c));
        return;
      }
    }
    groups.push_back(std::make_unique<ConnectionGroup>());
    groups.back()->add(std::move(c));
  };
  auto listener = std::make_unique<TcpListener>(0, [&](Socket s, uint32_t a, uint16_t p) {
    place(std::make_unique<TcpConnection>(std::move(s), a, p, &task));
  });
  if (!listener->connect()) {
    state.SkipWithError("listen failed");
    return;
  }
  uint16_t port = listener->port();
  place(std::move(listener));

  double rss_before = rss_mib();
  std::vector<Socket> clients;
  PeerId id;
  id.fill('c');
  auto hs = encode_handshake(PeerKind::kNetwork, task.hash, id);
  for (int i = 0; i < n; ++i) {
    Socket s = Socket::tcp();
    if (connect_ipv4(s.get(), lo, port) != NetError::kOk ||
        send_bytes(s.get(), hs.data(), hs.size()) != long(hs.size())) {
      state.SkipWithError("client connect failed");
      return;
    }
    clients.push_back(std::move(s));
    // Stay a few connections ahead of the server: the listener's backlog is 5, and a
    // connect that finds it full waits a second for its retry.
    for (int k = 0; k < 500 && task.attached < i - 3; ++k) sleep_ms(1);
  }
  for (int i = 0; i < 3000 && task.attached < n; ++i) sleep_ms(10);
  if (task.attached < n) {
    state.SkipWithError("not every peer was attached");
    return;
  }
  sleep_ms(1500);  // one timer pass releases the receive buffers
  const char* env = std::getenv("WEXA_BENCH_HOLD_S");
  uint32_t hold_ms = 1000u * static_cast<uint32_t>(env ? std::atoi(env) : 10);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    uint32_t t0 = tick_count();
    sleep_ms(hold_ms);
    cpu = cpu_seconds() - c0;
    state.SetIterationTime((tick_count() - t0) / 1000.0);
  }
  state.counters["rss_mib"] = rss_mib();
  state.counters["rss_added_mib"] = rss_mib() - rss_before;
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / (hold_ms / 1000.0);
  state.counters["groups"] = static_cast<double>(groups.size());
  size_t held = 0;
  for (auto& g : groups) held += g->size();
  state.counters["held"] = static_cast<double>(held);
  state.counters["closes"] = task.closes.load();
  for (auto& g : groups) g->stop();
  groups.clear();
}
BENCHMARK(BM_IdleConnections)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 64 KiB piece messages received in 16 KiB reads and cut into whole messages.
void BM_FramePieces(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < 64; ++i) {
    const auto head = peer_wire::encode_piece_head(static_cast<uint32_t>(i), 0, 65536);
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), 65536, static_cast<uint8_t>(i));
  }
  for (auto _ : state) {
    FrameReader r;
    size_t pos = 0, frames = 0;
    while (pos < stream.size()) {
      std::span<uint8_t> s = r.space();
      size_t k = std::min({s.size(), size_t{16384}, stream.size() - pos});
      std::memcpy(s.data(), stream.data() + pos, k);
      r.commit(k);
      pos += k;
      Frame f;
      while (r.next(&f) == FrameStatus::kMessage) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FramePieces);

// 4 MiB through two reliability layers joined in memory, acknowledgements included.
void BM_UdpLayerTransfer(benchmark::State& state) {
  std::vector<uint8_t> chunk(65536, 7);
  const size_t total = 4u << 20;
  for (auto _ : state) {
    UdpSession a, b;
    a.open(0);
    auto move = [](UdpSession& from, UdpSession& to) {
      size_t n = 0;
      while (!from.outgoing().empty()) {
        auto d = std::move(from.outgoing().front());
        from.outgoing().pop_front();
        to.on_datagram(d.data(), d.size(), 0);
        ++n;
      }
      return n;
    };
    while (move(a, b) + move(b, a) > 0) {
    }
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      a.send(chunk.data(), chunk.size(), 0);
      while (move(a, b) + move(b, a) > 0) {
      }
      FrameReader& in = b.inbox();
      in.consume(in.buffered());
    }
    benchmark::DoNotOptimize(b.held_payloads());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_UdpLayerTransfer);

}  // namespace
}  // namespace wexa
