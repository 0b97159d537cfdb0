// Placeholder for the HTTP media gateway until it is built: it holds the HTTP port and
// closes every connection at once, until the running flag drops. The gateway's own start
// file replaces this one.
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/process_state.h"
#include "platform/net.h"
#include "server/gateway_start.h"

namespace wexa {

bool http_gateway_start(uint16_t port, std::string* why) {
  Socket listener = Socket::tcp();
  NetError e = NetError::kOther;
  if (listener.valid() && set_reuse_addr(listener.get()) &&
      (e = bind_ipv4(listener.get(), 0, port)) == NetError::kOk &&
      (e = listen_socket(listener.get(), 16)) == NetError::kOk) {
    std::thread([s = std::move(listener)] {
      while (process().running) {
        if (!wait_readable(s.get(), 100)) continue;
        Socket client(accept_socket(s.get(), nullptr, nullptr));
      }
    }).detach();
    return true;
  }
  if (why) *why = e == NetError::kAddrInUse ? "port in use" : "cannot listen";
  return false;
}

}  // namespace wexa
