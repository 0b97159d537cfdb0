/*
 * Answers questions about the host and the running program from POSIX and Linux sources: uname,
 * /proc/self/exe, the environment, the locale and the interface list. program_folder falls back on
 * module_path when WEXA_HOME is unset, and code_page_name sets the character-type locale from the
 * environment on its first call only.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace wexa {

OsVersion os_version() {
  OsVersion v;
  utsname u{};
  if (uname(&u) != 0) return v;
  // Only the leading numbers of the release are parsed: "6.1.0-18-amd64" gives major 6, minor 1;
  // fields sscanf cannot read stay 0.
  std::sscanf(u.release, "%d.%d", &v.major, &v.minor);
  v.text = std::string(u.sysname) + " " + u.release;
  return v;
}

std::string module_path() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from exactly the n bytes it returned.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> environment_entries(const std::string& prefix) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) == prefix) out.emplace_back(*e);
  return out;
}

std::string program_folder() {
  // An empty WEXA_HOME counts as unset; the trailing '/' lets callers append file names directly.
  if (const char* home = std::getenv("WEXA_HOME"); home && *home) {
    std::string h = home;
    if (h.back() != '/') h += '/';
    return h;
  }
  std::string p = module_path();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return p.substr(0, slash + 1);
}

std::string code_page_name() {
  // The locale's character set; the process locale is set from the environment once.
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_CTYPE, ""); });
  const char* cs = nl_langinfo(CODESET);
  std::string name = cs ? cs : "";
  // The C locale reports ASCII; byte strings still pass through unchanged, and the
  // texts this system writes are UTF-8, so name it that way.
  if (name.empty() || name == "ANSI_X3.4-1968") name = "UTF-8";
  return name;
}

std::vector<uint32_t> interface_ipv4_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP)) continue;
    // The address is kept as stored, in network byte order, with no conversion.
    out.push_back(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

uint64_t raise_open_file_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  // Only the soft limit moves; the second getrlimit makes a failed setrlimit show in the value
  // returned.
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace wexa
