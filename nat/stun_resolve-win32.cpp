/*
 * Resolves a name to one IPv4 address through getaddrinfo and hands back the resolver's error
 * number unchanged.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "nat/stun_resolve.h"

namespace wexa {

int stun_resolve(const std::string& host, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  if (!res) return WSAHOST_NOT_FOUND;
  *addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

}  // namespace wexa
