// IPv4 helpers shared by every subsystem. Addresses are uint32_t in network byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wexa {

// An address in network byte order from its value (first octet highest) and back.
uint32_t ipv4_net(uint32_t host_order);
uint32_t ipv4_host(uint32_t addr_net);

// 127.0.0.1, network byte order.
inline uint32_t loopback_ipv4() { return ipv4_net(0x7F000001u); }

// First octet 0, 10 or 127; 169.254/16; 172.16/12; 192.168/16.
bool is_private_ipv4(uint32_t addr_net);

// Dotted text of an address, e.g. "127.0.0.1".
std::string ipv4_text(uint32_t addr_net);

// Parses dotted text; false when it is not exactly an IPv4 address.
bool parse_ipv4(std::string_view text, uint32_t* addr_net);

// Splits "host[:port]"; the port is default_port when absent. False on a bad port.
bool split_host_port(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port);

// Resolves a host name (or dotted text) to its first IPv4 address; false when it does not resolve.
bool resolve_ipv4(const std::string& host, uint32_t* addr_net);

// This host's own address: WEXA_LOCAL_ADDR when set, else the first non-private interface
// address, else the first non-loopback one, else 127.0.0.1.
uint32_t local_ipv4();

}  // namespace wexa
