#include "common/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/sysinfo.h"

namespace wexa {

bool is_private_ipv4(uint32_t addr_net) {
  uint32_t a = ntohl(addr_net);
  uint8_t o1 = a >> 24, o2 = (a >> 16) & 0xFF;
  return o1 == 0 || o1 == 10 || o1 == 127 || (o1 == 169 && o2 == 254) ||
         (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

std::string ipv4_text(uint32_t addr_net) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = addr_net;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

bool parse_ipv4(std::string_view text, uint32_t* addr_net) {
  std::string s(text);
  in_addr in{};
  if (inet_pton(AF_INET, s.c_str(), &in) != 1) return false;
  *addr_net = in.s_addr;
  return true;
}

bool split_host_port(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port) {
  auto colon = text.rfind(':');
  *port = default_port;
  if (colon == std::string_view::npos) {
    *host = std::string(text);
    return !host->empty();
  }
  *host = std::string(text.substr(0, colon));
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return !host->empty();
}

bool resolve_ipv4(const std::string& host, uint32_t* addr_net) {
  if (parse_ipv4(host, addr_net)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  *addr_net = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

uint32_t local_ipv4() {
  uint32_t addr = 0;
  if (const char* env = std::getenv("WEXA_LOCAL_ADDR"); env && parse_ipv4(env, &addr)) return addr;
  auto list = interface_ipv4_addresses();
  for (uint32_t a : list)
    if (!is_private_ipv4(a)) return a;
  for (uint32_t a : list)
    if ((ntohl(a) >> 24) != 127) return a;
  return htonl(INADDR_LOOPBACK);
}

}  // namespace wexa
