/*
 * Builds the process's deployment settings from WEXA_* environment variables, starting from the
 * Deployment defaults and overriding one field for each variable that parses. A value that does
 * not parse is logged and leaves the default in place; load_deployment reads the environment on
 * every call, while deployment() reads it once and keeps that result.
 */
#include "common/deployment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "common/netaddr.h"
#include "platform/registry.h"

namespace wexa {

// An empty variable counts as unset, so the parsers below never see empty text.
static const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

static std::string with_slash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

static void bad(const char* name, const char* value) {
  log_warn("ignoring %s=%s: not a valid value, using the default", name, value);
}

// zero_ok: 0 is a value of its own (the peer port's "any free port").
static void read_port(const char* name, uint16_t* out, bool zero_ok = false) {
  const char* v = env(name);
  if (!v) return;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  // A nonzero *end means trailing characters, so "80x" is rejected, and so is 0 unless zero_ok.
  if (*end || p < (zero_ok ? 0 : 1) || p > 65535)
    bad(name, v);
  else
    *out = static_cast<uint16_t>(p);
}

static void read_host(const char* name, std::string_view text, HostPort* out) {
  HostPort hp;
  // *out changes only when split_host_port accepts the text; otherwise it keeps what it held.
  if (split_host_port(text, out->port, &hp.host, &hp.port))
    *out = hp;
  else
    bad(name, std::string(text).c_str());
}

Deployment load_deployment() {
  Deployment d;
  d.index_fallback = loopback_ipv4();
  read_port("WEXA_CONTROL_PORT", &d.control_port);
  read_port("WEXA_PEER_PORT", &d.peer_port, true);
  if (const char* v = env("WEXA_INDEX_SERVER")) read_host("WEXA_INDEX_SERVER", v, &d.index_server);
  if (const char* v = env("WEXA_INDEX_FALLBACK")) {
    if (!parse_ipv4(v, &d.index_fallback)) bad("WEXA_INDEX_FALLBACK", v);
  }
  if (const char* v = env("WEXA_STUN_SERVERS")) {
    std::string_view s = v;
    auto comma = s.find(',');
    read_host("WEXA_STUN_SERVERS", s.substr(0, comma), &d.stun_primary);
    // With no comma the secondary copies the primary, whether the primary was just read or kept
    // its default.
    if (comma != std::string_view::npos)
      read_host("WEXA_STUN_SERVERS", s.substr(comma + 1), &d.stun_secondary);
    else
      d.stun_secondary = d.stun_primary;
  }
  if (const char* v = env("WEXA_SSDP")) read_host("WEXA_SSDP", v, &d.ssdp);
  if (const char* v = env("WEXA_TRACKER_URL")) d.tracker_url = v;
  if (const char* v = env("WEXA_STARTUP_DELAY_MS")) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(v, &end, 10);
    if (*end || ms > 600000)
      bad("WEXA_STARTUP_DELAY_MS", v);
    else
      d.startup_delay_ms = static_cast<uint32_t>(ms);
  }
  if (const char* v = env("WEXA_HTTP_PER_ADDRESS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end || end == v) {
      bad("WEXA_HTTP_PER_ADDRESS", v);
    } else {
      // Unlike the ports, a number out of range is clamped, not refused: "0" becomes 1, with a
      // warning line.
      d.http_per_address = static_cast<uint32_t>(std::clamp<long>(n, 1, kHttpPerAddressMax));
      if (n < 1 || n > static_cast<long>(kHttpPerAddressMax))
        log_warn("WEXA_HTTP_PER_ADDRESS=%s is out of range (1 to %u); using %u", v, kHttpPerAddressMax,
                 d.http_per_address);
    }
  }
  // The trailing slash lets callers append file names directly.
  if (const char* v = env("WEXA_SCM_DIR")) d.scm_dir = with_slash(v);
  d.registry_dir = default_registry_folder();
  if (const char* v = env("WEXA_PUBLISH_ROOTS")) {
    std::vector<std::string> rejected;
    d.publish_roots = PublishRoots::parse(v, &rejected);
    for (const std::string& r : rejected)
      log_warn("ignoring \"%s\" in WEXA_PUBLISH_ROOTS: not an absolute folder", r.c_str());
  }
  // Switches: "0" or "1"; anything else keeps the default with a line.
  auto read_switch = [](const char* name, bool* out) {
    if (const char* v = env(name)) {
      const std::string_view t(v);
      // Only these exact texts count; "true" or "yes" keeps the default.
      if (t == "0" || t == "1")
        *out = t == "1";
      else
        bad(name, v);
    }
  };
  read_switch("WEXA_HASH_PAUSE", &d.hash_pause);
  read_switch("WEXA_WATCH_MEDIA", &d.watch_media);
  return d;
}

const Deployment& deployment() {
  // Built once, on the first call; environment changes made after that are not seen.
  static const Deployment d = load_deployment();
  return d;
}

}  // namespace wexa
