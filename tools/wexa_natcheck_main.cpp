// wexa_natcheck: runs the server's NAT type detection from a shell, e.g. inside a network
// namespace, and exits with the NAT type code (0-7).
//   wexa_natcheck                  detection against WEXA_STUN_SERVERS (primary, then secondary)
//   wexa_natcheck -s HOST[:PORT]   one NAT test against that server only
//   options: -p PORT  local port of the first test socket (default random); -v  verbose
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/netaddr.h"
#include "nat/stun_client.h"
#include "nat/stun_socket.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: wexa_natcheck [-s HOST[:PORT]] [-p LOCAL_PORT] [-v]\n");
  return 7;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  long local_port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-s") && i + 1 < argc) {
      server = argv[++i];
    } else if (!std::strcmp(argv[i], "-p") && i + 1 < argc) {
      local_port = std::strtol(argv[++i], nullptr, 10);
      if (local_port < 0 || local_port > 65534) return usage();
    } else if (!std::strcmp(argv[i], "-v")) {
      verbose = true;
    } else {
      return usage();
    }
  }

  int code;
  wexa::NatObservations obs;
  if (server.empty()) {
    const wexa::Deployment& d = wexa::deployment();
    code = wexa::detect_nat_type(d.stun_primary, d.stun_secondary, &obs, verbose);
  } else {
    int r = wexa::stun_nat_test(server, static_cast<uint16_t>(local_port), &obs, verbose);
    code = r < 0 ? wexa::kNatError : (r & 7);
  }
  if (obs.test1)
    std::printf("mapped address %s:%u\n", wexa::ipv4_text(wexa::ipv4_net(obs.mapped.addr)).c_str(),
                unsigned{obs.mapped.port});
  std::printf("nat type %d (%s)\n", code, wexa::nat_type_text(code));
  return code;
}
