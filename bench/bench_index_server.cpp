// WexaIndex under load on loopback: the real program in its own process, 10,000 registered
// servers (each its own source address in 127.1.0.0/16, picked per datagram with
// IP_PKTINFO, all on one socket), 1,000 tasks offered by ten servers each, then a mix of
// log-ins, keep-alives and peer requests with a bounded number in flight.
// Reports datagrams answered per second and the index's resident memory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/index_wire.h"

// Passed to posix_spawn, so the index inherits this process's environment.
extern char** environ;

namespace {

namespace iw = wexa::index_wire;

constexpr int kServers = 10000;
constexpr int kTasks = 1000;
// settle(kWindow) after each send keeps unanswered, not-yet-lost datagrams at 64 or fewer.
constexpr int kWindow = 64;  // datagrams in flight

uint32_t server_addr(int i) {  // 127.1.x.y, network order
  return htonl(0x7F010000u | static_cast<uint32_t>((i / 250) << 8 | (i % 250 + 1)));
}

// The id is "WEXA0000" followed by i padded to 12 digits, 20 bytes in all. text has room for
// snprintf's NUL, which memcpy leaves out.
wexa::PeerId server_id(int i) {
  wexa::PeerId id;
  char text[21];
  std::snprintf(text, sizeof text, "WEXA0000%012d", i);
  std::memcpy(id.data(), text, 20);
  return id;
}

// The first sizeof(int) bytes hold t in host byte order and the rest stay zero apart from the
// fixed last byte, so distinct t give distinct hashes.
wexa::TaskHash task_hash(int t) {
  wexa::TaskHash h{};
  std::memcpy(h.data(), &t, sizeof t);
  h[19] = 0x5A;
  return h;
}

// Returns the number after the six-character "VmRSS:" key, in KiB, or -1 when the line is absent
// or the process is gone.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class Load {
 public:
  bool start() {
#ifndef WEXA_INDEX_BIN
    // Without WEXA_INDEX_BIN defined at build time, start always fails and the benchmark skips
    // itself.
    return false;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes into the pipe, and its first line tells the parent which port the
    // index bound.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {WEXA_INDEX_BIN, "0", "--bind", "127.0.0.1", "--report-ms", "0",
                          "--expire-ms", "600000", nullptr};
    int rc = posix_spawn(&pid_, WEXA_INDEX_BIN, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end, so the read loop sees end of file if the child exits before
    // writing a newline.
    close(fds[1]);
    if (rc != 0) return false;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const char* at = std::strstr(line.c_str(), "127.0.0.1:");
    if (!at) return false;
    index_port_ = static_cast<uint16_t>(std::atoi(at + 10));

    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Buffers of 4 MiB (4,194,304 bytes) are requested for both directions; the kernel may grant
    // less.
    int big = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The socket is bound to any address on an ephemeral port; send_from picks the source address
    // for each datagram.
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    return true;
#endif
  }

  ~Load() {
    if (sock_ >= 0) close(sock_);
    if (pid_ > 0) {
      // SIGTERM and then waitpid reap the index, so it does not outlive the benchmark.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Sends one datagram from server i's address.
  void send_from(int i, const uint8_t* p, size_t n) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(index_port_);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec iov{const_cast<uint8_t*>(p), n};
    // The control buffer is sized and aligned for one IP_PKTINFO message, whose ipi_spec_dst sets
    // the datagram's local source address.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr mh{};
    mh.msg_name = &dst;
    mh.msg_namelen = sizeof dst;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst.s_addr = server_addr(i);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    // sent_ counts only datagrams that sendmsg accepted.
    if (sendmsg(sock_, &mh, 0) > 0) ++sent_;
  }

  // Reads answers until in flight drops to `keep` (or 100 ms pass with nothing: the rest
  // count as lost).
  void settle(int keep) {
    uint8_t buf[2048];
    // The number in flight is sent_ - answered_ - lost_.
    while (sent_ - answered_ - lost_ > static_cast<uint64_t>(keep)) {
      pollfd pf{sock_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) {
        // After 100 ms with nothing readable, every unanswered datagram is counted as lost, so the
        // number in flight drops to 0 even when keep is larger.
        lost_ = sent_ - answered_;
        return;
      }
      while (recv(sock_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered_;
    }
  }

  // With nothing in flight: does the index know server i by its own source address?
  bool knows(int i, const wexa::PeerId& id) {
    auto b = iw::encode_keep_alive(1, id);
    send_from(i, b.data(), b.size());
    uint8_t buf[64];
    pollfd pf{sock_, POLLIN, 0};
    // Called only after settle(0), so the next datagram to arrive is taken as this keep-alive's
    // answer; the wait is 500 ms.
    if (poll(&pf, 1, 500) <= 0) return false;
    long n = recv(sock_, buf, sizeof buf, 0);
    ++answered_;
    // The answer needs at least 9 bytes, and byte 8 must equal kKeepAliveKnown.
    return n >= 9 && buf[8] == iw::kKeepAliveKnown;
  }

  uint64_t answered() const { return answered_; }
  uint64_t lost() const { return lost_; }

 private:
  pid_t pid_ = -1;
  int sock_ = -1;
  uint16_t index_port_ = 0;
  uint64_t sent_ = 0, answered_ = 0, lost_ = 0;
};

void login(Load& load, int i, uint32_t seq) {
  auto b = iw::encode_login({seq, server_id(i), server_addr(i), 8080, static_cast<uint8_t>(i % 5)});
  load.send_from(i, b.data(), b.size());
}

void BM_IndexServerMix(benchmark::State& state) {
  Load load;
  if (!load.start()) {
    state.SkipWithError("WexaIndex did not start");
    return;
  }
  // Registration: every server logs in; servers 0..9,999 offer task i % 1000.
  for (int i = 0; i < kServers; ++i) {
    login(load, i, 0);
    load.settle(kWindow);
  }
  for (int i = 0; i < kServers; ++i) {
    // Server i offers task i % 1000, so task t is offered by servers t, t+1000, ... t+9000, ten in
    // all.
    auto b = iw::encode_task_message({iw::kOffer, 36, server_id(i), task_hash(i % kTasks)});
    load.send_from(i, b.data(), b.size());
    load.settle(kWindow);
  }
  load.settle(0);
  // Servers 1234 and 9999 are checked; 9999 has the highest address, 127.1.39.250.
  if (!load.knows(1234, server_id(1234)) || !load.knows(9999, server_id(9999))) {
    state.SkipWithError("the servers' source addresses did not reach the index");
    return;
  }
  const long rss_registered = rss_kib(load.pid());
  // Baselines are taken here so that items and lost cover only the timed mix.
  const uint64_t answered0 = load.answered(), lost0 = load.lost();

  // The mix, per 10 datagrams: 2 log-ins, 4 keep-alives, 4 peer requests.
  uint32_t n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k, ++n) {
      // n*7919 mod 10000 scatters consecutive n over the servers; for example, n=1 gives 7919 and
      // n=2 gives 5838.
      const int i = static_cast<int>((n * 7919u) % kServers);
      // n%10 of 0 or 5 sends a log-in, of 1, 3, 6 or 8 a keep-alive, and the rest (2, 4, 7, 9) a
      // peer request.
      switch (n % 10) {
        case 0:
        case 5:
          login(load, i, n);
          break;
        case 1:
        case 3:
        case 6:
        case 8: {
          auto b = iw::encode_keep_alive(n, server_id(i));
          load.send_from(i, b.data(), b.size());
          break;
        }
        default: {
          auto b = iw::encode_task_message({iw::kPeerRequest, n, server_id(i),
                                            task_hash(static_cast<int>((n / 10) % kTasks))});
          load.send_from(i, b.data(), b.size());
          break;
        }
      }
      load.settle(kWindow);
    }
  }
  load.settle(0);
  // Items are the datagrams answered during the timed part, after the final settle(0).
  state.SetItemsProcessed(static_cast<int64_t>(load.answered() - answered0));
  state.counters["rss_registered_KiB"] = static_cast<double>(rss_registered);
  state.counters["rss_end_KiB"] = static_cast<double>(rss_kib(load.pid()));
  state.counters["lost"] = static_cast<double>(load.lost() - lost0);
}
// Real time is used, since the answers come from another process.
BENCHMARK(BM_IndexServerMix)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
