#include "server/control_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/deployment.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "platform/notify.h"
#include "platform/ticks.h"
#include "protocol/wire.h"
#include "server/control_dispatch.h"
#include "server/control_engine.h"

namespace wexa {

namespace {

// The listener's send buffer, which accepted sockets inherit.
constexpr int kSendBuffer = 102400;
// A client that takes no reply bytes for this long is dropped.
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kPollMs = 100;

bool send_all(SocketHandle s, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  const uint32_t start = tick_count();
  while (off < bytes.size()) {
    const long n = send_bytes(s, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && last_net_error() != NetError::kWouldBlock) return false;
    const uint32_t spent = tick_count() - start;
    if (spent >= kSendTimeoutMs) return false;
    wait_writable(s, kSendTimeoutMs - spent);
  }
  return true;
}

}  // namespace

bool ControlServer::open(uint16_t port) {
  Socket l = Socket::tcp();
  if (!l.valid()) return false;
  set_reuse_addr(l.get());
  set_send_buffer(l.get(), kSendBuffer);
  if (bind_ipv4(l.get(), loopback_ipv4(), port) != NetError::kOk ||
      listen_socket(l.get(), 1) != NetError::kOk)
    return false;
  uint32_t addr = 0;
  if (!local_endpoint(l.get(), &addr, &port_)) return false;
  if (!waiter_.ok() || waiter_.add(l.get(), kNetAccept) != 0) return false;
  listener_ = std::move(l);
  return true;
}

void ControlServer::drop(size_t slot) {
  Socket s(waiter_.socket(slot));  // closed on leaving
  waiter_.remove(slot);
}

void ControlServer::close_all() {
  while (waiter_.count() > 1) drop(waiter_.count() - 1);
  if (waiter_.count() == 1) waiter_.remove(0);
  listener_.close();
}

void ControlServer::accept_one() {
  Socket s(accept_socket(listener_.get(), nullptr, nullptr));
  if (!s.valid()) {
    // Nothing pending after all, or a shortage: the listener rests (see AcceptPause).
    if (pause_.failed(last_net_error(), tick_count())) waiter_.select(0, 0);
    return;
  }
  pause_.succeeded();
  // Full: the most recently added client makes room.
  if (waiter_.count() >= kMaxSockets) drop(waiter_.count() - 1);
  if (waiter_.add(s.get(), kNetRead | kNetClose) < 0) return;
  s.release();
}

void ControlServer::serve(size_t slot) {
  const SocketHandle s = waiter_.socket(slot);
  uint8_t buf[control::kMaxRequestSize];
  const long n = recv_bytes(s, buf, sizeof buf);
  if (n < 0 && last_net_error() == NetError::kWouldBlock) return;
  if (n <= 0) {
    drop(slot);
    return;
  }
  // Whatever this read returned is the request.
  DispatchResult r = dispatcher_.dispatch({buf, static_cast<size_t>(n)});
  if (r.close || !send_all(s, r.reply)) drop(slot);
}

void ControlServer::run(const std::atomic<bool>& running) {
  while (running) {
    const uint32_t paused = pause_.remaining(tick_count());
    if (paused == 0 && waiter_.mask(0) == 0) waiter_.select(0, kNetAccept);
    const int first = waiter_.wait(paused > 0 ? std::min(paused, kPollMs) : kPollMs);
    if (first == kWaitTimeout || first == kWaitWoken) continue;
    if (first < 0) break;
    for (size_t i = static_cast<size_t>(first); i < waiter_.count();) {
      const SocketHandle s = waiter_.socket(i);
      const NetworkEvents ev = waiter_.events(i);
      if (i == 0) {
        if (ev.has(kNetAccept)) accept_one();
        ++i;
        continue;
      }
      if (ev.has(kNetRead)) {
        if (ev.read_error != NetError::kOk) {
          drop(i);
          continue;
        }
        serve(i);
        // The slot now holds another socket (or none) when the client was dropped.
        if (i >= waiter_.count() || waiter_.socket(i) != s) continue;
      }
      if (ev.has(kNetClose)) {
        drop(i);
        continue;
      }
      ++i;
    }
  }
  close_all();
}

bool control_loop(const std::function<void(uint16_t port)>& on_open) {
  ProcessState& ps = process();
  const uint16_t port = deployment().control_port;
  // Never destroyed: a publish job thread may still be running when the service ends.
  static ControlDispatcher* dispatcher = new ControlDispatcher(config(), server_control_engine());
  ControlServer server(*dispatcher);
  if (!server.open(port)) {
    const int e = errno;
    log_error("control port 127.0.0.1:%u cannot be opened (%s); the service stops. Stop whatever holds "
              "the port (another WexaServer?) or give this one another WEXA_CONTROL_PORT",
              port, std::strerror(e));
    ps.running = false;
    return false;
  }
  if (on_open) on_open(server.port());
  // A Type=notify unit counts as started only now that the control port answers.
  notify_ready();
  server.run(ps.running);
  return true;
}

}  // namespace wexa
