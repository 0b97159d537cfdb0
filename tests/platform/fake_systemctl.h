// A recording systemctl for tests of the systemd back-end: a script first on the PATH that
// appends each command line to `calls`, answers `show` from the file `state` (NAME=value lines
// the test writes), fails a verb for which a file `fail-<verb>` exists, and after a verb
// succeeds copies `after-<verb>` (when the test wrote one) over `state`. It never reaches a
// real service manager. Sets WEXA_SERVICE_MANAGER=systemd for the test's lifetime.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace wexa::test {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    std::ofstream(dir_ + "systemctl")
        << "#!/bin/sh\n"
        << "d='" << dir_ << "'\n"
        << "echo \"$*\" >>\"$d/calls\"\n"
        << "case \"$1\" in\n"
        << "  show) cat \"$d/state\"; exit 0 ;;\n"
        << "  --version) echo 'systemd 252 (fake)'; exit 0 ;;\n"
        << "esac\n"
        << "if [ -f \"$d/fail-$1\" ]; then echo \"Failed to $1 (fake)\" >&2; exit 1; fi\n"
        << "if [ -f \"$d/after-$1\" ]; then cp \"$d/after-$1\" \"$d/state\"; fi\n"
        << "exit 0\n";
    ::chmod((dir_ + "systemctl").c_str(), 0755);
    state("LoadState=not-found\nActiveState=inactive\nUnitFileState=\n");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    ::setenv("WEXA_SERVICE_MANAGER", "systemd", 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("WEXA_SERVICE_MANAGER");
  }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  const std::string& dir() const { return dir_; }
  void state(const std::string& text) { std::ofstream(dir_ + "state") << text; }
  void after(const std::string& verb, const std::string& text) {
    std::ofstream(dir_ + "after-" + verb) << text;
  }
  void fail(const std::string& verb) { std::ofstream(dir_ + "fail-" + verb) << "1"; }
  // The command lines run so far, one per line, `show` and `--version` left out.
  std::string actions() const {
    std::ifstream in(dir_ + "calls");
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("show ", 0) != 0 && line != "--version") out += line + "\n";
    return out;
  }

 private:
  TempDir folder_{"systemctl"};
  const std::string dir_ = folder_.path();  // ends in '/'
  std::string old_path_;
};

// States of the packaged unit, as systemctl show prints them.
inline std::string unit_state(const std::string& file_state, const std::string& active,
                              const std::string& pid = "0") {
  return "LoadState=loaded\nActiveState=" + active + "\nSubState=x\nMainPID=" + pid +
         "\nUnitFileState=" + file_state +
         "\nResult=success\nExecMainStatus=0\nDescription=Wexa media publishing server\n"
         "ExecStart={ path=/opt/wexa/WexaServer ; argv[]=/opt/wexa/WexaServer ; ignore_errors=no }\n";
}

}  // namespace wexa::test
