/*
 * Runs ChildProcess on POSIX with fork and execve. start builds argv and envp as owned strings and
 * their pointer arrays before forking, so the child only opens its output file, redirects standard
 * output and error, and execs, ending with 127 when the exec fails. running, wait_end and stop all
 * go through reap, which takes the wait status once with waitpid and clears running_. status_ and
 * exit_code read that stored status. The destructor and move assignment kill a still-running child
 * with SIGKILL and wait for it, and a move leaves the source with no child.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace wexa::test {

namespace {

// This process's environment with the changes applied, as "name=value" texts.
std::vector<std::string> child_environment(const std::vector<EnvVar>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    // A variable named in changes is dropped here even when the change only removes it. An entry
    // without '=' counts its whole text as the name.
    for (const EnvVar& c : changes) changed = changed || c.name == name;
    if (!changed) out.emplace_back(entry);
  }
  // Set values come after the kept entries. A change with no value only removes.
  for (const EnvVar& c : changes)
    if (c.value) out.push_back(c.name + "=" + *c.value);
  return out;
}

// The pointers point into the texts' own buffers, so they stay valid only while texts lives
// unchanged. The trailing null ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (running()) stop(SIGKILL);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      running_(std::exchange(other.running_, false)),
      status_(std::exchange(other.status_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) stop(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
    running_ = std::exchange(other.running_, false);
    status_ = std::exchange(other.status_, -1);
  }
  return *this;
}

bool ChildProcess::start(const std::string& binary, const std::vector<std::string>& args, const std::string& out,
                         const std::vector<EnvVar>& env, bool append) {
  if (running()) return false;
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> argv = pointers(argv_text), envp = pointers(env_text);
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!out.empty()) {
      const int fd = open(out.c_str(), flags, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    // _exit skips the parent's atexit handlers and stdio buffers copied into the child. 127 then
    // reaches exit_code.
    _exit(127);
  }
  pid_ = pid;
  running_ = true;
  status_ = -1;
  return true;
}

void ChildProcess::reap(int options) {
  if (!running_) return;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, leaving running_ true. With options 0 it
  // blocks until the child ends.
  if (waitpid(pid_, &status, options) == pid_) {
    running_ = false;
    status_ = status;
  }
}

bool ChildProcess::running() {
  reap(WNOHANG);
  return running_;
}

bool ChildProcess::signal(int sig) { return running() && kill(pid_, sig) == 0; }

bool ChildProcess::wait_end(uint32_t ms) {
  return wait_for([this] { return !running(); }, ms);
}

int ChildProcess::stop(int sig) {
  // With no child running, nothing is signalled and the stored status comes back: -1 if never
  // started.
  if (running()) {
    kill(pid_, sig);
    reap(0);
  }
  return status_;
}

int ChildProcess::exit_code() const {
  // A child ended by a signal gives -1 here, since WIFEXITED is false for it.
  return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int run_to_exit(const std::string& binary, const std::vector<std::string>& args, const std::string& out,
                uint32_t ms, bool append) {
  ChildProcess child;
  if (!child.start(binary, args, out, {}, append)) return -1;
  if (!child.wait_end(ms)) return -1;  // killed as the child goes
  return child.exit_code();
}

}  // namespace wexa::test
