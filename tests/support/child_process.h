// Programs run as child processes by tests: started with arguments, their output in a file,
// waited for with a deadline, and never left running. POSIX only (child_process_posix.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace wexa::test {

// A change to the environment a child starts with: the variable set, or removed when it has
// no value.
struct EnvVar {
  std::string name;
  std::optional<std::string> value;
};

// One child process. Everything it needs is made before the fork, so the child only
// redirects its output and execs (another thread of the test may hold a lock at the fork).
// One still running at the end is killed (SIGKILL) and waited for.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `binary` with `args` and this process's environment with `env` applied. Its
  // standard output and error go to `out`, begun afresh (appended to when `append`); with
  // `out` empty they stay this process's. False when a child is still running or the fork
  // failed.
  bool start(const std::string& binary, const std::vector<std::string>& args, const std::string& out,
             const std::vector<EnvVar>& env = {}, bool append = false);

  bool running();
  // Sends the signal to a running child; false when none runs.
  bool signal(int sig);
  // Waits up to ms for the child to end; false when it still runs.
  bool wait_end(uint32_t ms = kPatientMs);
  // Signals a running child and waits for it without a deadline; the wait status of the
  // child that ended (-1 when none was started).
  int stop(int sig);
  // The wait status of the child that ended, as waitpid gives it; -1 before it ends.
  int status() const { return status_; }
  // Its exit code when it ended by exiting, else -1.
  int exit_code() const;
  // The id it ran under (kept after it ended, for messages that name it); -1 when never started.
  pid_t pid() const { return pid_; }

 private:
  void reap(int options);

  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = -1;
};

// Runs `binary` with `args` to its end, output to `out` as in ChildProcess::start: its exit
// code; -1 when a signal ended it or it still ran after ms (it is killed then).
int run_to_exit(const std::string& binary, const std::vector<std::string>& args, const std::string& out,
                uint32_t ms = kPatientMs, bool append = false);

}  // namespace wexa::test
