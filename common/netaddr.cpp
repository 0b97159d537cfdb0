/*
 * IPv4 helpers that keep addresses as uint32_t in network byte order. ipv4_net and ipv4_host
 * convert through a byte array, so results do not depend on host endianness. The classifying,
 * printing and parsing functions convert to host order to read octets. local_ipv4 picks this
 * machine's address from an environment override, then interface addresses, then loopback.
 */
#include "common/netaddr.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "platform/net.h"
#include "platform/sysinfo.h"

namespace wexa {

// The octets as they lie in memory are the network's order, whatever the host's order is.
uint32_t ipv4_net(uint32_t host_order) {
  uint8_t b[4];
  store_be32(b, host_order);
  uint32_t n;
  std::memcpy(&n, b, sizeof n);
  return n;
}

uint32_t ipv4_host(uint32_t addr_net) {
  uint8_t b[4];
  std::memcpy(b, &addr_net, sizeof b);
  return load_be32(b);
}

bool is_private_ipv4(uint32_t addr_net) {
  uint32_t a = ipv4_host(addr_net);
  uint8_t o1 = a >> 24, o2 = (a >> 16) & 0xFF;
  return o1 == 0 || o1 == 10 || o1 == 127 || (o1 == 169 && o2 == 254) ||
         (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

std::string ipv4_text(uint32_t addr_net) {
  const uint32_t a = ipv4_host(addr_net);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Exactly four decimal octets of 0 to 255, without leading zeros (which some readers take
// for octal) or anything around them.
bool parse_ipv4(std::string_view text, uint32_t* addr_net) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    unsigned octet = 0;
    // At most three digits are read per octet, so in "1234.0.0.0" the fourth digit fails the next
    // '.' check; extra text after the last octet fails the final end test.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
      octet = octet * 10 + static_cast<unsigned>(text[pos++] - '0');
    const size_t digits = pos - start;
    // Leading zeros are rejected, so "01" fails, while a lone "0" passes.
    if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return false;
    value = value << 8 | octet;
  }
  if (pos != text.size()) return false;
  *addr_net = ipv4_net(value);
  return true;
}

bool split_host_port(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port) {
  // The last colon splits, so a trailing ":8080" is the port. host and port are written even when
  // false is returned, and port 0 is refused.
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
  return resolve_host(host, addr_net);
}

uint32_t local_ipv4() {
  uint32_t addr = 0;
  if (const char* env = std::getenv("WEXA_LOCAL_ADDR"); env && parse_ipv4(env, &addr)) return addr;
  auto list = interface_ipv4_addresses();
  // Two passes: a non-private address wins over every private one, and a non-loopback private
  // address wins over loopback.
  for (uint32_t a : list)
    if (!is_private_ipv4(a)) return a;
  for (uint32_t a : list)
    if ((ipv4_host(a) >> 24) != 127) return a;
  return loopback_ipv4();
}

}  // namespace wexa
