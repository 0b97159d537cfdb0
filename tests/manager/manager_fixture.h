// Shared pieces of the manager tests: a scripted control server on an ephemeral loopback port
// that records every request and answers through a handler; the helpers of tests/support
// (WexaServer as a real process among them) under their names here.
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
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa::manager::test {

using wexa::test::free_port;
using wexa::test::loopback;
using wexa::test::read_text;
using wexa::test::send_all;
using wexa::test::ServerProcess;
using wexa::test::TempDir;
using wexa::test::wait_for;
using wexa::test::write_text;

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

}  // namespace wexa::manager::test
