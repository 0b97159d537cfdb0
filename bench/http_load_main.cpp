// Load tool of the HTTP gateway (not run in CI).
//
//   http_load serve FILE [LIMIT]      publishes FILE through real piece stores, runs the gateway
//                                     on an ephemeral loopback port with the given send limit
//                                     (default 16) and prints "PORT PATH" until killed.
//   http_load load PORT PATH STREAMS SECONDS PID [RATE]
//                                     holds STREAMS concurrent requests for PATH on 127.0.0.1:PORT,
//                                     each from its own loopback source address (127.1.0.1 on),
//                                     for SECONDS after all are running, and reports per-stream
//                                     and aggregate rates and the CPU time and resident memory
//                                     of process PID (the server). RATE: the expected bytes per
//                                     second of one stream (default 16384), for the 10% band.
//
// Every address it uses is on the loopback; connects are made one at a time (each waits for
// its answer's first bytes) because the gateway listens with a small backlog.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link_hash.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "content/piece_store.h"
#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "content/tracker_url.h"
#include "gateway/http_gateway.h"

namespace {

using namespace wexa;
using Clock = std::chrono::steady_clock;

// Raises the soft open-file limit to the hard limit, because each stream and the gateway hold
// sockets.
void raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A single task that is both the gateway task and the source that finds it; find_gateway_task
// returns it only for its own hash.
class BenchTask : public GatewayTask, public GatewayTaskSource {
 public:
  BenchTask(const std::string& folder, const std::string& name)
      : meta_(name, folder), store_(meta_, folder, false) {}
  // Hashes the file in 262144-byte pieces and writes the .torrent beside the data, then calls
  // load_file and create_files. Returns false if hashing, loading or creating fails.
  bool open(uint32_t size) {
    std::vector<uint8_t> hashes;
    const std::string path = meta_.data_folder + meta_.key;
    if (hash_pieces({{path, size}}, 262144, false, &hashes) != 0) return false;
    std::ofstream(path + ".torrent", std::ios::binary)
        << torrent_text(meta_.key, size, {}, 262144, hashes, "http://127.0.0.1:1/announce", "", 0);
    if (meta_.load_file() != 0 || store_.create_files() != 0) return false;
    // Marks every piece as held before the gateway is given the task.
    meta_.mark_all_pieces();
    return true;
  }
  const TaskHash& hash() const { return meta_.task_hash(); }
  uint8_t gateway_flags() const override { return 0; }
  void count_hit() override {}
  PieceStore& stream_store() override { return store_; }
  GatewayTask* find_gateway_task(const TaskHash& h) override { return h == hash() ? this : nullptr; }

 private:
  TorrentMeta meta_;
  PieceStore store_;
};

// Resolves only text that parse_ipv4 accepts.
bool numeric_lookup(const std::string& host, uint32_t* addr) { return parse_ipv4(host, addr); }

int serve(const std::string& file, uint16_t limit) {
  raise_file_limit();
  set_tracker_host_lookup(numeric_lookup);
  namespace fs = std::filesystem;
  const fs::path p = fs::absolute(file);
  std::error_code ec;
  // The size is kept in 32 bits, so FILE must be smaller than 4 GiB.
  const auto size = static_cast<uint32_t>(fs::file_size(p, ec));
  // The comma expression prints the message and then returns 1.
  if (ec) return std::fprintf(stderr, "no file %s\n", file.c_str()), 1;
  const std::string folder = p.parent_path().string() + "/";
  const std::string name = p.filename().string();
  BenchTask task(folder, name);
  if (!task.open(size)) return std::fprintf(stderr, "cannot publish %s\n", file.c_str()), 1;
  // The send limit goes into process settings before the gateway starts.
  process().settings.http_send_limit = limit;
  HttpGateway& g = http_gateway();
  // Port 0 asks for an ephemeral port, read back afterwards through g.port().
  g.set_port(0);
  g.set_task_source(&task);
  if (g.start() != 0) return std::fprintf(stderr, "gateway did not start\n"), 1;
  // Prints PORT and a path of the form /SIZE/HASH/NAME, which is the PATH a load run should
  // request.
  std::printf("%u /%u/%s/%s\n", g.port(), size, link_hash_text(task.hash()).c_str(), name.c_str());
  std::fflush(stdout);
  // Never returns, so task, which the gateway points to, stays alive until the process is killed.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// utime + stime of a process in seconds.
double cpu_seconds(int pid) {
  // The name field of /proc/PID/stat may contain spaces or ')', so fields are split only after the
  // last ')'.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t r = s.rfind(')');
  if (r == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t i = r + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    fields.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return 0;
  // fields[0] is the state field, so fields[11] and fields[12] are utime and stime, in clock ticks
  // converted by _SC_CLK_TCK.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the first line that starts with key, such as "VmRSS:  12345 kB", or the bare key if none
// does.
std::string status_line(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return line;
  return key;
}

// Header bytes collect in head until the blank line is seen; after that in_body is set and only
// counted advances.
struct Stream {
  int fd = -1;
  bool in_body = false;
  std::string head;
  uint64_t counted = 0;  // body bytes within the measured window
};

// Takes what the socket has; counts body bytes when `counting`. False when it closed.
bool drain(Stream& s, bool counting, std::vector<char>& buf) {
  // Reads until recv would block, then returns true so the caller keeps the stream.
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n == 0) return false;
    // Errors other than EAGAIN and EWOULDBLOCK return false, and the caller closes the stream as
    // it does on end of file.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    size_t body = static_cast<size_t>(n);
    if (!s.in_body) {
      s.head.append(buf.data(), static_cast<size_t>(n));
      const size_t e = s.head.find("\r\n\r\n");
      if (e == std::string::npos) {
        body = 0;
      } else {
        s.in_body = true;
        // Only bytes after "\r\n\r\n" count as body; for example, a 300-byte head with the
        // terminator at 200 gives 300-204 = 96.
        body = s.head.size() - (e + 4);
      }
    }
    // Ramp and settle calls pass counting=false, so their bytes are not counted.
    if (counting) s.counted += body;
  }
}

int load(uint16_t port, const std::string& path, int streams, int seconds, int pid, double rate) {
  raise_file_limit();
  std::vector<Stream> all(static_cast<size_t>(streams));
  std::vector<char> buf(1 << 16);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: http_load\r\n\r\n";
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const auto ramp_start = Clock::now();
  int connected = 0;
  for (int i = 0; i < streams; ++i) {
    // 127.1.0.1, 127.1.0.2, ... one source address per stream, skipping .0 and .255.
    const uint32_t n = static_cast<uint32_t>(i);
    const uint32_t host = (127u << 24) | (1u << 16) | ((n / 254) << 8) | (n % 254 + 1);
    Stream& s = all[static_cast<size_t>(i)];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(host);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(0x7F000001);
    // If bind, connect or send fails, the socket is closed and fd is set to -1; such a stream
    // never counts bytes, so the report leaves it out.
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
        ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "stream %d: connect failed: %s\n", i, std::strerror(errno));
      ::close(s.fd);
      s.fd = -1;
      continue;
    }
    // Wait for the answer's first bytes before the next connect.
    timeval tv{5, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A blocking read that waits up to 5 s, the SO_RCVTIMEO set above.
    const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (got <= 0) {
      std::fprintf(stderr, "stream %d: no answer\n", i);
      ::close(s.fd);
      s.fd = -1;
      continue;
    }
    // These first bytes become head. Body bytes already in them are not counted, because they
    // arrive before the measured window.
    s.head.assign(buf.data(), static_cast<size_t>(got));
    if (s.head.find("\r\n\r\n") != std::string::npos) s.in_body = true;
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the stream's index in all, which pump and the ramp use to find it.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    ++connected;
    // Keep what arrives during the ramp from piling up.
    if (i % 64 == 63) {
      epoll_event evs[256];
      const int k = ::epoll_wait(ep, evs, 256, 0);
      for (int j = 0; j < k; ++j) drain(all[evs[j].data.u32], false, buf);
    }
  }
  const double ramp = std::chrono::duration<double>(Clock::now() - ramp_start).count();
  std::printf("streams connected: %d of %d in %.1f s\n", connected, streams, ramp);

  // Settle for two seconds, then measure.
  auto pump = [&](double secs, bool counting) {
    const auto end = Clock::now() + std::chrono::duration<double>(secs);
    epoll_event evs[512];
    while (Clock::now() < end) {
      const int k = ::epoll_wait(ep, evs, 512, 100);
      for (int j = 0; j < k; ++j) {
        Stream& s = all[evs[j].data.u32];
        if (!drain(s, counting, buf)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
          ::close(s.fd);
          s.fd = -1;
        }
      }
    }
  };
  // Two unmeasured seconds first, then the counting window of the requested length.
  pump(2.0, false);
  // Server CPU is read before and after the window; a pid of 0 or less skips it.
  const double cpu0 = pid > 0 ? cpu_seconds(pid) : 0;
  const auto t0 = Clock::now();
  pump(seconds, true);
  // The measured wall time, not the requested seconds, is the divisor for every rate.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = pid > 0 ? cpu_seconds(pid) : 0;

  std::vector<double> rates;
  double total = 0;
  int open = 0;
  for (Stream& s : all) {
    // Streams that closed after counting bytes are still included; only streams that are closed
    // and counted nothing are skipped.
    if (s.fd < 0 && s.counted == 0) continue;
    rates.push_back(static_cast<double>(s.counted) / wall);
    total += static_cast<double>(s.counted);
    if (s.fd >= 0) ++open;
  }
  std::sort(rates.begin(), rates.end());
  // A stream falls within the band when its rate is between 0.9 and 1.1 times rate; for the
  // default 16384 that is 14745.6 to 18022.4 bytes/s.
  const size_t within = static_cast<size_t>(std::count_if(
      rates.begin(), rates.end(), [&](double r) { return r >= rate * 0.9 && r <= rate * 1.1; }));
  if (!rates.empty()) {
    std::printf("measured %.1f s; streams open at the end: %d\n", wall, open);
    // The median is rates[size/2], the upper middle value when the count is even.
    std::printf("per-stream bytes/s: min %.0f  median %.0f  max %.0f  (expected %.0f; within 10%%: %zu of %zu)\n",
                rates.front(), rates[rates.size() / 2], rates.back(), rate, within, rates.size());
    std::printf("aggregate: %.2f MiB/s\n", total / wall / 1048576.0);
  }
  if (pid > 0) {
    // CPU seconds used during the window divided by wall time give the percentage of one core.
    std::printf("server CPU: %.1f%% of one core\n", 100.0 * (cpu1 - cpu0) / wall);
    // Prints the server's VmRSS and VmHWM lines as read from /proc/PID/status.
    std::printf("server %s, %s\n", status_line(pid, "VmRSS").c_str(), status_line(pid, "VmHWM").c_str());
  }
  for (Stream& s : all)
    if (s.fd >= 0) ::close(s.fd);
  ::close(ep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The limit defaults to 16; atoi's result is cut to 16 bits.
  if (argc >= 3 && std::string(argv[1]) == "serve")
    return serve(argv[2], static_cast<uint16_t>(argc >= 4 ? std::atoi(argv[3]) : 16));
  // At least seven arguments are needed; RATE defaults to 16384.
  if (argc >= 7 && std::string(argv[1]) == "load")
    return load(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                std::atoi(argv[6]), argc >= 8 ? std::atof(argv[7]) : 16384.0);
  std::fprintf(stderr,
               "usage: http_load serve FILE [LIMIT]\n"
               "       http_load load PORT PATH STREAMS SECONDS SERVER_PID [RATE]\n");
  // Any other command line prints usage and exits with status 2.
  return 2;
}
