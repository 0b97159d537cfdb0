// Start of the HTTP media gateway, as the service host calls it.
#pragma once

#include <cstdint>
#include <string>

namespace wexa {

// Starts the gateway on the HTTP port (all interfaces). False, with *why, when it cannot.
bool http_gateway_start(uint16_t port, std::string* why);

}  // namespace wexa
