#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa::test {

void set_server_environment(const ServerEnvironment& env) {
  setenv("WEXA_HOME", env.home.c_str(), 1);
  setenv("WEXA_SCM_DIR", (env.scm.empty() ? env.home + "scm/" : env.scm).c_str(), 1);
  setenv("WEXA_STARTUP_DELAY_MS", "0", 1);
  setenv("WEXA_CONTROL_PORT", std::to_string(env.control_port).c_str(), 1);
  setenv("WEXA_PEER_PORT", std::to_string(env.peer_port).c_str(), 1);
  setenv("WEXA_INDEX_SERVER", "127.0.0.1:9", 1);
  setenv("WEXA_INDEX_FALLBACK", "127.0.0.1", 1);
  setenv("WEXA_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9", 1);
  setenv("WEXA_SSDP", "127.0.0.1:9", 1);  // never the multicast group
  unsetenv("WEXA_SCM_SERVICE");
}

ServerProcess::ServerProcess(std::string binary, ServerEnvironment env)
    : binary_(std::move(binary)), env_(std::move(env)) {
  if (!env_.control_port) env_.control_port = free_port();
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  // Everything the child needs is made before the fork: it only sets variables and execs. The
  // last run's lines go first, here: the caller may read the file before the child has run.
  const std::string out = env_.home + "server.out";
  std::remove(out.c_str());
  std::vector<char*> argv{binary_.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    set_server_environment(env_);
    execv(binary_.c_str(), argv.data());
    _exit(127);
  }
  return pid_ > 0;
}

int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = -1;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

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
