// Seeding throughput of the engine (not run in CI).
//
//   seed_load [SIZE_MIB] [CONNECTIONS] [DEPTH] [FILE]
//
// A child process runs the real engine on an ephemeral loopback port and publishes FILE (or a
// file of SIZE_MIB MiB, default 1024, that it writes into a private temp folder) with the
// upload limit 0 (unlimited). The parent opens CONNECTIONS (default 8) connections of this
// network's protocol to it, splits the file's 64 KiB blocks among them (block k goes to
// connection k mod CONNECTIONS), keeps DEPTH requests (default 16) in flight on each, and
// checks each answer's piece header. It reports the aggregate rate and the child's (the
// server's) CPU seconds per GiB served, from /proc/<pid>/stat.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "gateway/ip_rules.h"
#include "peers/framing.h"
#include "peers/handshake.h"
#include "peers/peer_wire.h"
#include "peers/task.h"
#include "server/engine_core.h"

namespace {

using namespace wexa;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 65536;

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool read_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// What the server tells the load side once its task is up.
struct Offer {
  uint16_t port = 0;
  TaskHash hash{};
  int64_t piece_length = 0;
  int64_t total = 0;
};

// The server side: an engine of its own in a private program folder. Runs until `hold`
// reaches end of file.
[[noreturn]] void serve(const std::string& root, const std::string& file, int report, int hold) {
  PeerId id{};
  std::memcpy(id.data(), "WEXA1234567800000000", 20);
  process().settings.set_peer_id(id);
  process().index_addr = loopback_ipv4();
  ProcessState ps;
  ps.program_folder = root;
  ps.data_folder = root + "Data/";
  ps.log_folder = root + "FlexLog/";
  ps.nat_type = 0;
  IpRules rules;
  Engine::Options o;
  o.ps = &ps;
  o.rules = &rules;
  o.nat_test = false;
  o.any_port = true;
  o.port_mapping = false;
  Engine engine(o);
  Offer offer;
  if (engine.start() == 0) {
    TaskSettings s;
    s.limits = {0, 50, 50};  // upload 0: no limit
    if (Task* t = engine.publish(file, s)) {
      offer.port = ps.peer_port.load();
      offer.hash = t->hash();
      offer.piece_length = t->meta().piece_length;
      offer.total = t->meta().total_length;
    }
  }
  write_all(report, &offer, sizeof offer);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  std::_Exit(0);
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  const char* p = line.c_str() + paren + 2;
  unsigned long long utime = 0, stime = 0;
  int field = 3;
  while (*p && field < 14) {
    if (*p++ == ' ') ++field;
  }
  std::sscanf(p, "%llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One player: handshake, bitfield, interested, unchoke, then its share of the blocks. Its
// bytes are built and read by the same codec and frame reader the engine uses.
struct Player {
  int fd = -1;
  FrameReader in;
  uint64_t bytes = 0;
  double cpu = 0;
  std::string error;

  ~Player() {
    if (fd >= 0) ::close(fd);
  }

  bool receive() {
    std::span<uint8_t> room = in.space();
    if (room.empty()) return false;
    ssize_t r = ::recv(fd, room.data(), room.size(), 0);
    if (r <= 0) return false;
    in.commit(static_cast<size_t>(r));
    return true;
  }
  // The next message (keep-alives skipped); false when the connection ended or misframed.
  bool next(Frame* f) {
    for (;;) {
      FrameStatus s = in.next(f);
      if (s == FrameStatus::kMessage) return true;
      if (s != FrameStatus::kNeedMore || !receive()) return false;
    }
  }
  bool send(std::span<const uint8_t> out) { return write_all(fd, out.data(), out.size()); }

  void run(const Offer& offer, int index, int count, int depth) {
    const double cpu0 = thread_cpu_seconds();
    error = fetch(offer, index, count, depth);
    cpu = thread_cpu_seconds() - cpu0;
  }

  // Connects and waits for the unchoke; "" when the connection is ready for requests.
  std::string open(const Offer& offer, int index) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int rcv = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(offer.port);
    a.sin_addr.s_addr = loopback_ipv4();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    PeerId pid{};
    std::snprintf(reinterpret_cast<char*>(pid.data()), 21, "WEXA0001LOAD%08u",
                  static_cast<unsigned>(index) % 100000000u);
    if (!send(encode_handshake(PeerKind::kNetwork, offer.hash, pid))) return "handshake not sent";
    in.expect_handshake();
    Handshake answer;
    for (HandshakeStatus s; (s = in.take_handshake(&answer)) != HandshakeStatus::kOk;) {
      if (s != HandshakeStatus::kNeedMore || !receive()) return "no handshake answer";
    }
    Frame f;
    if (!next(&f) || f.id != msg::kBitfield) return "no bitfield";
    if (!send(peer_wire::encode_bare(msg::kInterested))) return "interested not sent";
    if (!next(&f) || f.id != msg::kUnchoke) return "no unchoke";
    return {};
  }

  std::string fetch(const Offer& offer, int index, int count, int depth) {
    const uint64_t piece_length = uint64_t(offer.piece_length);
    auto block_at = [&](uint64_t off) {
      const auto want = static_cast<uint32_t>(std::min<uint64_t>(kBlock, uint64_t(offer.total) - off));
      return peer_wire::BlockRequest{static_cast<uint32_t>(off / piece_length),
                                     static_cast<uint32_t>(off % piece_length), want};
    };
    // This player's blocks: k = index, index + count, ...
    std::vector<uint64_t> offsets;
    for (uint64_t off = uint64_t(index) * kBlock; off < uint64_t(offer.total); off += uint64_t(count) * kBlock)
      offsets.push_back(off);
    size_t sent = 0, done = 0;
    // Requests go out in batches of up to 64, one write each, as a player that keeps its
    // queue full would send them. They ask for whole blocks; the last may be answered short.
    constexpr size_t kBatch = 64;
    std::vector<uint8_t> batch;
    batch.reserve(kBatch * peer_wire::kRequestSize);
    while (done < offsets.size()) {
      batch.clear();
      for (size_t n = 0; sent < offsets.size() && sent - done < size_t(depth) && n < kBatch; ++n) {
        peer_wire::BlockRequest r = block_at(offsets[sent++]);
        r.length = kBlock;
        const auto m = peer_wire::encode_request(r);
        batch.insert(batch.end(), m.begin(), m.end());
      }
      if (!batch.empty() && !send(batch)) return "request not sent";
      Frame f;
      if (!next(&f)) return "connection ended early";
      const peer_wire::BlockRequest want = block_at(offsets[done]);
      peer_wire::Block got;
      if (!peer_wire::decode_piece(f.data, f.size, &got) || got.piece != want.piece || got.begin != want.begin ||
          got.data.size() != want.length)
        return "unexpected answer";
      bytes += want.length;
      ++done;
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 8;
  const int depth = argc > 3 ? std::atoi(argv[3]) : 16;
  std::string file = argc > 4 ? argv[4] : "";
  if (mib == 0 || conns <= 0 || conns > 50 || depth <= 0) {
    std::fprintf(stderr, "usage: seed_load [SIZE_MIB] [CONNECTIONS<=50] [DEPTH] [FILE]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string root =
      (fs::temp_directory_path() / ("wexa-seed-load-" + std::to_string(::getpid()))).string() + "/";
  fs::create_directories(root + "Data");
  fs::create_directories(root + "FlexLog");
  fs::create_directories(root + "Media");
  if (file.empty()) {
    file = root + "Media/load.rmvb";
    std::ofstream f(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint32_t x = 2463534242u;
    for (uint64_t i = 0; i < mib; ++i) {
      for (size_t j = 0; j < chunk.size(); j += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(&chunk[j], &x, 4);
      }
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    serve(root, file, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  Offer offer;
  const bool up = read_all(report[0], &offer, sizeof offer) && offer.port != 0;
  int rc = 0;
  if (!up) {
    std::fprintf(stderr, "the server did not publish %s\n", file.c_str());
    rc = 1;
  } else {
    std::printf("serving %s: %lld bytes, pieces of %lld, port %u\n", file.c_str(),
                static_cast<long long>(offer.total), static_cast<long long>(offer.piece_length), offer.port);
    // The connections are made one after another before the clock starts: the listener's
    // backlog of 5 drops SYNs of a burst of simultaneous connects, which then wait a second
    // for their retry.
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < conns; ++i) {
      players.push_back(std::make_unique<Player>());
      players[i]->error = players[i]->open(offer, i);
    }
    const double server0 = cpu_seconds(child);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
      if (players[i]->error.empty()) threads.emplace_back([&, i] { players[i]->run(offer, i, conns, depth); });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double server = cpu_seconds(child) - server0;
    uint64_t bytes = 0;
    double client = 0;
    for (int i = 0; i < conns; ++i) {
      bytes += players[i]->bytes;
      client += players[i]->cpu;
      if (!players[i]->error.empty()) {
        std::printf("connection %d: %s\n", i, players[i]->error.c_str());
        rc = 1;
      }
    }
    const double gib = static_cast<double>(bytes) / double(1ull << 30);
    std::printf("connections %d, depth %d, blocks of %u: %llu bytes in %.2f s = %.0f MiB/s\n", conns, depth,
                kBlock, static_cast<unsigned long long>(bytes), secs, static_cast<double>(bytes) / secs / 1048576.0);
    std::printf("server CPU %.2f s = %.2f CPU s per GiB; load side CPU %.2f s\n", server,
                gib > 0 ? server / gib : 0.0, client);
  }
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
