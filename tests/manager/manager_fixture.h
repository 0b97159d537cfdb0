// Shared pieces of the manager tests: a scripted control server on an ephemeral loopback port
// that records every request and answers through a handler, and WexaServer as a real process
// in a program folder of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/ticks.h"
#include "protocol/replies.h"
#include "protocol/wire.h"

namespace wexa::manager::test {

inline uint32_t loopback() {
  const uint8_t o[4] = {127, 0, 0, 1};
  uint32_t v;
  std::memcpy(&v, o, 4);
  return v;
}

inline uint16_t free_tcp_port() {
  Socket s = Socket::tcp();
  bind_ipv4(s.get(), loopback(), 0);
  uint16_t p = 0;
  local_endpoint(s.get(), nullptr, &p);
  return p;
}

inline bool send_all(SocketHandle s, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    long n = send_bytes(s, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

template <class F>
bool wait_for(F&& done, uint32_t ms) {
  const uint32_t start = tick_count();
  while (!done()) {
    if (tick_count() - start > ms) return false;
    sleep_ms(20);
  }
  return true;
}

// The answer a well-behaved server gives to a request code: status 0, a count, a create
// reply, server information or an empty list.
inline std::vector<uint8_t> plain_reply(uint32_t code) {
  using namespace control;
  switch (code) {
    case cmd::kCountFolder: return encode_count_reply(0);
    case cmd::kCreateFromTorrent: return encode_create_reply({0, kStatusOk});
    case cmd::kServerInfo: return encode_server_info({});
    case cmd::kListTasks:
    case cmd::kListPeers:
    case cmd::kReport: return ReplyBuilder(list_reply_code(code), kHeaderSize).finish();
    default: return encode_status_reply(code, kStatusOk);
  }
}

// Accepts connections one after another on its own thread and reads each request with one
// read of at most 1024 bytes, as the server does. The handler gets the connection and the
// request and returns false to close that connection. Every request is recorded.
class ScriptedServer {
 public:
  using Handler = std::function<bool(SocketHandle, const std::vector<uint8_t>&)>;

  explicit ScriptedServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    listener_ = Socket::tcp();
    set_reuse_addr(listener_.get());
    EXPECT_EQ(bind_ipv4(listener_.get(), loopback(), 0), NetError::kOk);
    EXPECT_EQ(listen_socket(listener_.get(), 8), NetError::kOk);
    local_endpoint(listener_.get(), nullptr, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::vector<uint8_t>> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }
  std::vector<uint8_t> last_request() {
    std::lock_guard hold(lock_);
    return requests_.empty() ? std::vector<uint8_t>{} : requests_.back();
  }

 private:
  void run() {
    while (!stop_) {
      if (!wait_readable(listener_.get(), 50)) continue;
      Socket c(accept_socket(listener_.get(), nullptr, nullptr));
      if (!c.valid()) continue;
      ++connections_;
      serve(c.get());
    }
  }

  void serve(SocketHandle s) {
    std::vector<uint8_t> buf(control::kMaxRequestSize);
    while (!stop_) {
      if (!wait_readable(s, 50)) continue;
      long n = recv_bytes(s, buf.data(), buf.size());
      if (n <= 0) return;
      std::vector<uint8_t> request(buf.begin(), buf.begin() + n);
      {
        std::lock_guard hold(lock_);
        requests_.push_back(request);
      }
      if (handler_) {
        if (!handler_(s, request)) return;
      } else if (!send_all(s, plain_reply(load_code(request)))) {
        return;
      }
    }
  }

  static uint32_t load_code(const std::vector<uint8_t>& r) {
    control::Header h;
    return control::read_header(r, &h) ? h.code : 0;
  }

  Handler handler_;
  Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> requests_;
  std::thread thread_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A folder of its own under the temporary folder, removed at the end; ends in '/'.
struct TempDir {
  std::string root;
  explicit TempDir(const std::string& tag) {
    root = (std::filesystem::temp_directory_path() /
            ("wexa-mgr-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(tick_count())))
               .string() +
           "/";
    std::filesystem::create_directories(root);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

#ifdef WEXA_SERVER_BIN
// WexaServer in the foreground with its own program folder, control, peer and HTTP ports;
// STUN, index and SSDP point at a loopback port nobody answers on.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& home) : home_(home), control_port_(free_tcp_port()) {}
  ~ServerProcess() { stop(); }

  bool start() {
    const std::string out = home_ + "server.out";
    const std::string control = std::to_string(control_port_);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("WEXA_HOME", home_.c_str(), 1);
      setenv("WEXA_SCM_DIR", (home_ + "scm/").c_str(), 1);
      setenv("WEXA_STARTUP_DELAY_MS", "0", 1);
      setenv("WEXA_CONTROL_PORT", control.c_str(), 1);
      // Any free peer port: one chosen here may be taken by the restart, which would end the
      // server at once.
      setenv("WEXA_PEER_PORT", "0", 1);
      setenv("WEXA_INDEX_SERVER", "127.0.0.1:9", 1);
      setenv("WEXA_INDEX_FALLBACK", "127.0.0.1", 1);
      setenv("WEXA_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9", 1);
      setenv("WEXA_SSDP", "127.0.0.1:9", 1);  // never the multicast group
      unsetenv("WEXA_SCM_SERVICE");
      char* argv[] = {const_cast<char*>(WEXA_SERVER_BIN), nullptr};
      execv(WEXA_SERVER_BIN, argv);
      _exit(127);
    }
    return pid_ > 0;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  uint16_t control_port() const { return control_port_; }
  std::string output() const { return read_text(home_ + "server.out"); }

 private:
  std::string home_;
  uint16_t control_port_;
  pid_t pid_ = -1;
};
#endif

}  // namespace wexa::manager::test
