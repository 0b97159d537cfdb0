// Start-up and shutdown notices to the system's service manager (the notify socket of a
// Type=notify unit). Each call is a no-op that returns false when NOTIFY_SOCKET is unset, so
// a server run from a terminal, a test or the service database behaves as before.
#pragma once

#include <string>

namespace wexa {

// "READY=1": the service answers now (send it once its control port listens).
bool notify_ready();
// "STOPPING=1": the service has begun to stop.
bool notify_stopping();
// "STATUS=<text>": one line the service manager shows beside the unit's state.
bool notify_status(const std::string& text);

}  // namespace wexa
