#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/sysinfo.h"
#include "platform/wide-win32.h"

namespace wexa {

OsVersion os_version() {
  // GetVersionEx reports what the program's manifest claims; the kernel's own call tells the
  // version that really runs, service pack included.
  OsVersion v;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!fn || fn(&info) != 0) return v;
  v.major = static_cast<int>(info.dwMajorVersion);
  v.minor = static_cast<int>(info.dwMinorVersion);
  v.service_pack = info.wServicePackMajor;
  v.text = "Windows " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(info.dwBuildNumber);
  return v;
}

std::string module_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // One separator everywhere: the rest of the system builds paths with '/'.
  std::string p = win32::narrow(buf);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

std::vector<std::string> environment_entries(const std::string& prefix) {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // NAME=value entries one after the other, each ended by a nul, the block by an empty one.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::string entry = win32::narrow(e);
    if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(entry));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::string program_folder() {
  if (const char* home = std::getenv("WEXA_HOME"); home && *home) {
    std::string h = home;
    for (char& c : h)
      if (c == '\\') c = '/';
    if (h.back() != '/') h += '/';
    return h;
  }
  std::string p = module_path();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return p.substr(0, slash + 1);
}

std::string code_page_name() {
  const UINT cp = GetACP();
  if (cp == CP_UTF8) return "UTF-8";
  return "CP" + std::to_string(cp);
}

std::vector<uint32_t> interface_ipv4_addresses() {
  std::vector<uint32_t> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      out.push_back(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    }
  }
  return out;
}

uint64_t raise_open_file_limit() {
  // Sockets and files are kernel handles with no per-process limit to raise; the C runtime's
  // own table matters only for its streams.
  return 16u * 1024u * 1024u;
}

// A send to a peer that has gone fails with an error here already: no signal to ignore.
void ignore_sigpipe() {}

}  // namespace wexa
