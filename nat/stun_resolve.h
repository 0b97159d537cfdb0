// Name resolution for STUN server texts, with the resolver's own error number for the report.
#pragma once

#include <cstdint>
#include <string>

namespace wexa {

// Resolves host to its first IPv4 address (host order). Returns 0, or the resolver's non-zero
// error number when the name does not resolve.
int stun_resolve(const std::string& host, uint32_t* addr);

}  // namespace wexa
