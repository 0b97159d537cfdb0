// Helpers of the gateway tests: published files over real piece stores, a task table that
// the gateway asks, loopback clients bound to chosen source addresses, requests and answers.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/link_hash.h"
#include "common/netaddr.h"
#include "content/piece_store.h"
#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "content/tracker_url.h"
#include "content/gateway_task.h"
#include "gateway/http_gateway.h"
#include "platform/net.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace wexa::test {

// Deterministic bytes.
inline std::string pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A published file: its torrent, its content store with every piece present.
class TestTask final : public GatewayTask {
 public:
  TestTask(const std::string& folder, const std::string& name, uint8_t flags)
      : flags_(flags), meta_(name, folder), store_(meta_, folder, false) {
    const std::string path = folder + name;
    const auto size = static_cast<uint32_t>(std::filesystem::file_size(path));
    const uint32_t piece = 32768;
    std::vector<uint8_t> hashes;
    ok_ = hash_pieces({{path, size}}, piece, false, &hashes) == 0;
    write_text(folder + name + ".torrent",
               torrent_text(name, size, {}, piece, hashes, "http://127.0.0.1:1/announce", "", 0));
    ok_ = ok_ && meta_.load_file() == 0 && store_.create_files() == 0;
    meta_.mark_all_pieces();
  }
  bool ok() const { return ok_; }
  const TaskHash& hash() const { return meta_.task_hash(); }
  std::string link() const { return link_hash_text(hash()); }

  uint8_t gateway_flags() const override { return flags_; }
  void count_hit() override { ++hits; }
  PieceStore& stream_store() override { return store_; }

  std::atomic<uint8_t> flags_;
  std::atomic<int> hits{0};

 private:
  TorrentMeta meta_;
  PieceStore store_;
  bool ok_ = false;
};

class TestSource : public GatewayTaskSource {
 public:
  void add(TestTask* t) {
    std::lock_guard<std::mutex> g(m_);
    tasks_[t->hash()] = t;
  }
  void remove(TestTask* t) {
    std::lock_guard<std::mutex> g(m_);
    tasks_.erase(t->hash());
  }
  GatewayTask* find_gateway_task(const TaskHash& h) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = tasks_.find(h);
    return it == tasks_.end() ? nullptr : it->second;
  }
  std::mutex& lock() { return m_; }

 private:
  std::mutex m_;
  std::map<TaskHash, TestTask*> tasks_;
};

inline bool numeric_lookup(const std::string& host, uint32_t* addr) { return parse_ipv4(host, addr); }

// A private folder, files published in it, and a gateway on an ephemeral port.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tracker_host_lookup(numeric_lookup);
    ASSERT_FALSE(folder_.empty());
    gateway_ = std::make_unique<HttpGateway>(settings_);
    gateway_->set_task_source(&source_);
  }
  void TearDown() override {
    gateway_.reset();
    tasks_.clear();
  }

  TestTask* publish(const std::string& name, const std::string& content, uint8_t flags = 0) {
    write_text(folder_ + name, content);
    tasks_.push_back(std::make_unique<TestTask>(folder_, name, flags));
    EXPECT_TRUE(tasks_.back()->ok());
    source_.add(tasks_.back().get());
    return tasks_.back().get();
  }
  void start() {
    ASSERT_EQ(gateway_->start(), 0);
    port_ = gateway_->port();
  }
  std::string url(const TestTask* t, const std::string& name, uint32_t total,
                  const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/" + std::to_string(total) + "/" + t->link() + "/" +
           name;
  }

  Settings settings_;
  TestSource source_;
  TempDir dir_{"gateway"};
  std::string folder_ = dir_.path();
  std::vector<std::unique_ptr<TestTask>> tasks_;
  std::unique_ptr<HttpGateway> gateway_;
  uint16_t port_ = 0;
};

// A client connection from a chosen loopback source address.
inline Socket connect_from(const char* source, uint16_t port) {
  Socket s = Socket::tcp();
  if (!s.valid()) return s;
  if (bind_ipv4(s.get(), ip(source), 0) != NetError::kOk) return Socket();
  if (connect_ipv4(s.get(), ip("127.0.0.1"), port) != NetError::kOk) return Socket();
  return s;
}

inline bool send_text(const Socket& s, const std::string& text) {
  return send_bytes(s.get(), text.data(), text.size()) == static_cast<long>(text.size());
}

// Reads until the peer closes or nothing arrives for idle_ms.
inline std::string read_until_idle(const Socket& s, uint32_t idle_ms, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  if (closed) *closed = false;
  while (wait_readable(s.get(), idle_ms)) {
    long n = recv_bytes(s.get(), buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Appends what arrives to *body until it holds `want` bytes, the peer closes (*closed), or 30 s
// pass in silence: a length to wait for, not a pause to guess, so a slow machine reads it all.
inline void read_more(const Socket& s, std::string* body, size_t want, bool* closed = nullptr) {
  char buf[65536];
  if (closed) *closed = false;
  while (body->size() < want && wait_readable(s.get(), 30000)) {
    long n = recv_bytes(s.get(), buf, std::min(sizeof buf, want - body->size()));
    if (n <= 0) {
      if (closed) *closed = true;
      return;
    }
    body->append(buf, static_cast<size_t>(n));
  }
}

// Reads the header block (up to the blank line); the rest of what came stays in *rest.
inline std::string read_head(const Socket& s, std::string* rest, uint32_t ms = 30000) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos && wait_readable(s.get(), ms)) {
    long n = recv_bytes(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return got;
  if (rest) *rest = got.substr(end + 4);
  return got.substr(0, end + 4);
}

// The MD5 of the text in lower-case hex.
inline std::string md5_hex(const std::string& s) {
  Md5Digest d = md5(s);
  char out[33];
  for (size_t i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return {out, 32};
}

// The value of a header in a response head; empty when absent.
inline std::string header_value(const std::string& head, const std::string& name) {
  const size_t p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  const size_t v = p + name.size() + 4;
  return head.substr(v, head.find("\r\n", v) - v);
}

// A whole request for a published file.
inline std::string request_line(const TestTask* t, const std::string& name, uint32_t total, const std::string& headers = "",
                         const std::string& method = "GET") {
  return method + " /" + std::to_string(total) + "/" + t->link() + "/" + name + " HTTP/1.1\r\nHost: x\r\n" + headers +
         "\r\n";
}

// Waits (up to a minute) until the gateway holds n client connections.
inline bool connections_become(HttpGateway& g, size_t n) {
  return wait_for([&] { return g.connection_count() == n; });
}

}  // namespace wexa::test
