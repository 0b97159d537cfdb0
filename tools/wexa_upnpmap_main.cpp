// Maps one port on the home router from a shell, holds it for a while, and deletes it again:
//   wexa_upnpmap PORT [--udp] [--retry] [--external N] [--listen] [--hold-ms N]
// The search goes to WEXA_SSDP and the host's address is WEXA_LOCAL_ADDR or the interfaces'.
// --listen accepts TCP connections on PORT while the mapping is held, and ends the hold at the
// first one. Exit status: the result of adding the mapping (0 mapped, 1 no router, 3 port in
// use, 4 not behind a router), 2 for bad arguments.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/netaddr.h"
#include "nat/upnp_mapper.h"
#include "platform/net.h"
#include "platform/ticks.h"

namespace {

bool parse_number(const char* s, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v > max) return false;
  *out = v;
  return true;
}

int usage() {
  std::printf("usage: wexa_upnpmap PORT [--udp] [--retry] [--external N] [--listen] [--hold-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wexa;
  if (argc < 2) return usage();
  unsigned long port = 0, external = 0, hold_ms = 0;
  if (!parse_number(argv[1], 65535, &port) || port == 0) return usage();
  bool udp = false, retry = false, listen = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--udp") {
      udp = true;
    } else if (a == "--retry") {
      retry = true;
    } else if (a == "--listen") {
      listen = true;
    } else if (a == "--external" && i + 1 < argc) {
      if (!parse_number(argv[++i], 65535, &external)) return usage();
    } else if (a == "--hold-ms" && i + 1 < argc) {
      if (!parse_number(argv[++i], 600000, &hold_ms)) return usage();
    } else {
      return usage();
    }
  }

  Socket listener;
  if (listen) {
    listener = Socket::tcp();
    set_reuse_addr(listener.get());
    if (bind_ipv4(listener.get(), 0, static_cast<uint16_t>(port)) != NetError::kOk ||
        listen_socket(listener.get(), 4) != NetError::kOk) {
      std::printf("cannot listen on port %lu\n", port);
      return 2;
    }
  }

  int result;
  {
    UpnpMapper mapper;
    PortMapping m{static_cast<uint16_t>(port), static_cast<uint16_t>(external), static_cast<uint8_t>(udp ? 1 : 0),
                  udp ? "UDP Port" : kPeerPortMappingName};
    result = mapper.add_mapping(m, retry);
    if (result != kUpnpOk) {
      std::printf("add failed: %d %s\n", result, mapper.last_error().c_str());
      std::fflush(stdout);
      return result;
    }
    const PortMapping& made = mapper.mappings().back();
    std::printf("mapped %s %u -> %s:%u via %s (%s)\n", udp ? "UDP" : "TCP", made.external_port,
                mapper.local_address().c_str(), made.internal_port, mapper.control_url().c_str(),
                mapper.friendly_name().c_str());
    std::fflush(stdout);

    uint32_t start = tick_count();
    while (tick_count() - start < hold_ms) {
      if (!listen) {
        sleep_ms(50);
        continue;
      }
      if (!wait_readable(listener.get(), 50)) continue;
      uint32_t from = 0;
      uint16_t from_port = 0;
      Socket c(accept_socket(listener.get(), &from, &from_port));
      if (c.valid()) {
        std::printf("accepted %s:%u\n", ipv4_text(from).c_str(), from_port);
        break;
      }
    }
  }  // the mapper deletes its mapping here
  std::printf("deleted\n");
  return result;
}
