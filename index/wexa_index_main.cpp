// WexaIndex: the network's index server. Servers log in, offer and seek tasks, and are
// introduced to each other over UDP. See docs/index-server.md.
//
//   WexaIndex [port] [--bind ADDR] [--max-clients N] [--max-tasks N] [--expire-ms N]
//             [--report-ms N]
//
// The port comes from the command line, else WEXA_INDEX_PORT, else 80 (the port servers use;
// binding it needs root). Port 0 takes an ephemeral port; the first line printed names it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/netaddr.h"
#include "index/index_loop.h"
#include "platform/sysinfo.h"

namespace {

wexa::IndexLoop* g_loop = nullptr;

void on_signal(int) {
  if (g_loop) g_loop->stop();
}

bool parse_number(const char* s, unsigned long max, unsigned long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int usage() {
  std::printf("usage: WexaIndex [port] [--bind ADDR] [--max-clients N] [--max-tasks N] "
              "[--expire-ms N] [--report-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  wexa::ignore_sigpipe();

  unsigned long port = 80;
  if (const char* env = std::getenv("WEXA_INDEX_PORT"); env && *env) {
    if (!parse_number(env, 65535, &port)) {
      wexa::log_warn("WEXA_INDEX_PORT=%s is not a port; using 80", env);
      port = 80;
    }
  }
  uint32_t bind_addr = 0;
  wexa::IndexLimits limits;
  unsigned long report_ms = 60000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    if (a == "--bind") {
      if (!v || !wexa::parse_ipv4(v, &bind_addr)) return usage();
      ++i;
    } else if (a == "--max-clients") {
      if (!parse_number(v, 10000000, &n) || n == 0) return usage();
      limits.max_clients = n;
      ++i;
    } else if (a == "--max-tasks") {
      if (!parse_number(v, 1000000, &n) || n == 0) return usage();
      limits.max_tasks_per_client = n;
      ++i;
    } else if (a == "--expire-ms") {
      if (!parse_number(v, 0xFFFFFFFFul, &n) || n == 0) return usage();
      limits.expire_ms = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--report-ms") {
      if (!parse_number(v, 0xFFFFFFFFul, &n)) return usage();
      report_ms = n;
      ++i;
    } else if (!parse_number(a.c_str(), 65535, &port)) {
      return usage();
    }
  }

  wexa::IndexLoop loop(limits);
  if (!loop.open(bind_addr, static_cast<uint16_t>(port))) return 1;
  g_loop = &loop;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  wexa::log_info("WexaIndex listening on UDP %s:%u (at most %zu clients, %zu tasks each, expiry %u ms)",
           wexa::ipv4_text(bind_addr).c_str(), loop.port(), limits.max_clients, limits.max_tasks_per_client,
           limits.expire_ms);
  loop.run(static_cast<uint32_t>(report_ms));
  wexa::log_info("WexaIndex stopped");
  return 0;
}
