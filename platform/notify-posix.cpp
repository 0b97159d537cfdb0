#include "platform/notify.h"

#include <systemd/sd-daemon.h>

namespace wexa {
namespace {

// sd_notify returns 0 without a socket, > 0 once sent, < 0 on failure; only a delivered
// notice counts. The environment is left in place (0): a restarted child may need it.
bool send(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

}  // namespace

bool notify_ready() { return send("READY=1"); }
bool notify_stopping() { return send("STOPPING=1"); }

bool notify_status(const std::string& text) {
  // One line: a newline would start another assignment in the datagram.
  std::string line = "STATUS=";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return send(line);
}

}  // namespace wexa
