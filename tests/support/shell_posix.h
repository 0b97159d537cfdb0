// Shell commands run by tests that drive standard POSIX programs (curl, ffmpeg, ffprobe).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace wexa::test {

// Runs a shell command; its standard output, and its exit status in *status (-1 when it did
// not exit).
inline std::string run_shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// True when the program is on the PATH.
inline bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace wexa::test
