// Start of the HTTP media gateway at start-up: the process-wide gateway on the HTTP port.
// The engine gives it the task source when it starts its task table.
#include "common/deployment.h"
#include "gateway/http_gateway.h"
#include "server/gateway_start.h"

namespace wexa {

bool http_gateway_start(uint16_t port, std::string* why) {
  HttpGateway& gateway = http_gateway();
  gateway.set_port(port);
  gateway.set_per_address(deployment().http_per_address);
  if (gateway.start() == 0) return true;
  if (why) *why = "cannot listen on the HTTP port";
  return false;
}

}  // namespace wexa
