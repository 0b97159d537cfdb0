// WexaServer for tests: the environment that keeps a server on this machine, and the server
// run as a child process. POSIX only (server_process_posix.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace wexa::test {

// What a test's WexaServer (and the programs that start one) run with: a program folder and a
// service database of its own, its own control and peer ports, no start-up pause, and the index
// server, STUN servers and UPnP search at a loopback port nobody answers on, so that nothing
// leaves the machine.
struct ServerEnvironment {
  std::string home;  // program folder, ending in '/'
  std::string scm;   // service database folder; <home>scm/ when empty
  uint16_t control_port = 0;
  uint16_t peer_port = 0;  // 0: any free port, the server's choice
};
// Sets the variables in this process, for itself and every program it starts.
void set_server_environment(const ServerEnvironment& env);

// The server program of `binary` run in the foreground with `args` and the environment above
// (a free control port unless given); its output goes to <home>server.out, begun afresh at each start so
// that a restart is not judged by the lines of the run before it. A server still running at the
// end is stopped as a service manager would (SIGTERM) and waited for.
class ServerProcess {
 public:
  ServerProcess(std::string binary, ServerEnvironment env);
  ServerProcess(std::string binary, std::string home) : ServerProcess(std::move(binary), home_only(std::move(home))) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool start(const std::vector<std::string>& args = {});
  // Asks a running server to stop and waits for it; the wait status of the run that ended,
  // as waitpid gives it (-1 when none was started).
  int stop();

  pid_t pid() const { return child_.pid(); }
  uint16_t control_port() const { return env_.control_port; }
  // The peer port its start-up line reports (waited for): the one asked for, or another when
  // that was taken meanwhile or the server chose one for its NAT type.
  uint16_t peer_port() const;
  std::string output() const;

 private:
  static ServerEnvironment home_only(std::string home) {
    ServerEnvironment env;
    env.home = std::move(home);
    return env;
  }

  std::string binary_;
  ServerEnvironment env_;
  ChildProcess child_;
};

}  // namespace wexa::test
