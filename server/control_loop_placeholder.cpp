// Placeholder for the control loop until the control protocol is built: it holds the control
// port and accepts connections (closing them at once), so the service is seen to be up, and
// it ends with the running flag. The control protocol's own source file replaces this one.
#include <arpa/inet.h>

#include <cstdio>

#include "common/deployment.h"
#include "common/process_state.h"
#include "platform/net.h"
#include "server/control_loop.h"

namespace wexa {

void control_loop() {
  ProcessState& ps = process();
  const uint16_t port = deployment().control_port;
  Socket listener = Socket::tcp();
  if (!listener.valid() || !set_reuse_addr(listener.get()) ||
      bind_ipv4(listener.get(), htonl(INADDR_LOOPBACK), port) != NetError::kOk ||
      listen_socket(listener.get(), 1) != NetError::kOk) {
    std::printf("control port 127.0.0.1:%u cannot be opened; the service stops\n", port);
    ps.running = false;
    return;
  }
  while (ps.running) {
    if (!wait_readable(listener.get(), 100)) continue;
    Socket client(accept_socket(listener.get(), nullptr, nullptr));
  }
}

}  // namespace wexa
