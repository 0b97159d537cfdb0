// Facts about the host and the running program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wexa {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int service_pack = 0;  // always 0 here; kept because start-up decisions read it
  std::string text;      // e.g. "Linux 6.1.0-18-amd64"
};

OsVersion os_version();

// Full path of the running executable ("" when it cannot be read).
std::string module_path();

// The program folder, ending in '/': WEXA_HOME when set, else the executable's folder.
std::string program_folder();

// The process's environment entries ("NAME=value") whose names begin with `prefix`, in the
// order the system lists them.
std::vector<std::string> environment_entries(const std::string& prefix);

// Name of the system code page, e.g. "UTF-8".
std::string code_page_name();

// IPv4 addresses of the up interfaces, in network byte order, in the order the system lists them.
std::vector<uint32_t> interface_ipv4_addresses();

// Raises the open-file limit to its hard maximum; returns the new soft limit.
uint64_t raise_open_file_limit();

// Ignores SIGPIPE so a send to a peer that has gone fails with an error instead.
void ignore_sigpipe();

}  // namespace wexa
