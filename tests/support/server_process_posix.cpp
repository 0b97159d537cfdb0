#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa::test {

namespace {

// What a test's server runs with; see ServerEnvironment.
std::vector<EnvVar> server_variables(const ServerEnvironment& env) {
  return {
      {"WEXA_HOME", env.home},
      {"WEXA_SCM_DIR", env.scm.empty() ? env.home + "scm/" : env.scm},
      {"WEXA_STARTUP_DELAY_MS", "0"},
      {"WEXA_CONTROL_PORT", std::to_string(env.control_port)},
      {"WEXA_PEER_PORT", std::to_string(env.peer_port)},
      {"WEXA_INDEX_SERVER", "127.0.0.1:9"},
      {"WEXA_INDEX_FALLBACK", "127.0.0.1"},
      {"WEXA_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9"},
      {"WEXA_SSDP", "127.0.0.1:9"},  // never the multicast group
      {"WEXA_SCM_SERVICE", std::nullopt},
  };
}

}  // namespace

void set_server_environment(const ServerEnvironment& env) {
  for (const EnvVar& v : server_variables(env)) {
    if (v.value)
      setenv(v.name.c_str(), v.value->c_str(), 1);
    else
      unsetenv(v.name.c_str());
  }
}

ServerProcess::ServerProcess(std::string binary, ServerEnvironment env)
    : binary_(std::move(binary)), env_(std::move(env)) {
  if (!env_.control_port) env_.control_port = free_port();
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& args) {
  if (child_.running()) return false;
  // The last run's lines go first, here: the caller may read the file before the child has run.
  const std::string out = env_.home + "server.out";
  std::remove(out.c_str());
  return child_.start(binary_, args, out, server_variables(env_));
}

int ServerProcess::stop() { return child_.stop(SIGTERM); }

uint16_t ServerProcess::peer_port() const {
  // The start-up line may come after others the caller waited for (the job replay's, which
  // runs on its own thread), so it is waited for here.
  std::string out;
  size_t at = std::string::npos;
  wait_for([&] { return (at = (out = output()).find("peer port ")) != std::string::npos; });
  return at == std::string::npos ? env_.peer_port : static_cast<uint16_t>(std::stoi(out.substr(at + 10)));
}

std::string ServerProcess::output() const { return read_text(env_.home + "server.out"); }

}  // namespace wexa::test
