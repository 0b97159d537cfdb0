// The server's control commands reach the process's engine, the index-server client's log-in
// state and the process's HTTP gateway.
#include "gateway/http_gateway.h"
#include "server/control_engine_adapter.h"
#include "server/engine_core.h"
#include "server/index_client.h"

namespace wexa {

ControlEngine& server_control_engine() {
  static EngineControl* e =
      new EngineControl(engine(), index_client_logged_in, [] { http_gateway_restart(); });
  return *e;
}

}  // namespace wexa
