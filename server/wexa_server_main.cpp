// WexaServer: the publishing server. See server/service_host.h for the command line.
#include <cstdio>

#include "platform/sysinfo.h"
#include "server/service_host.h"

int main(int argc, char** argv) {
  // Lines reach the operator (or the service log) as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every peer and HTTP connection holds a descriptor.
  wexa::raise_open_file_limit();
  wexa::ignore_sigpipe();
  int rc = wexa::run_command_line(argc, argv);
  std::fflush(stdout);
  return rc;
}
