#include "gateway/ip_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/netaddr.h"
#include "common/process_state.h"

namespace wexa {

namespace {

// What a text-mode read of the file yields: CR LF becomes LF, at most `limit` characters,
// and the text ends at the first zero byte.
std::string text_mode(std::string_view raw, size_t limit) {
  std::string out;
  out.reserve(std::min(raw.size(), limit));
  for (size_t i = 0; i < raw.size() && out.size() < limit; ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

// The next line at *pos (without its LF); false at the end of the text.
bool next_line(std::string_view text, size_t* pos, std::string_view* line) {
  if (*pos >= text.size()) return false;
  size_t lf = text.find('\n', *pos);
  if (lf == std::string_view::npos) lf = text.size();
  *line = text.substr(*pos, lf - *pos);
  *pos = lf + 1;
  return true;
}

// Decimal value the C library's atoi would read: leading blanks, a sign, digits up to the
// first other character; no digits reads 0. Saturates instead of overflowing.
int32_t decimal_value(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' ||
                          s[i] == '\f' || s[i] == '\r')) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > int64_t{1} << 31) v = int64_t{1} << 31;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// A dotted quad in host order; text that is not one reads as 255.255.255.255, as the
// manager's own parser would give.
uint32_t address_value(std::string_view s) {
  uint32_t net = 0;
  if (!parse_ipv4(s, &net)) return 0xFFFFFFFFu;
  return ipv4_host(net);
}

}  // namespace

bool IpRules::load_file(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  // Enough raw bytes for kIpRulesMaxText characters even if every line ends in CR LF.
  std::string raw(2 * kIpRulesMaxText + 1, '\0');
  size_t n = std::fread(raw.data(), 1, raw.size(), f.get());
  raw.resize(n);
  return load_text(raw);
}

bool IpRules::load_text(std::string_view file_bytes) {
  const std::string text = text_mode(file_bytes, kIpRulesMaxText);
  Lock hold(lock_);
  return parse(text);
}

bool IpRules::replace_text(std::string_view file_bytes) {
  IpRules fresh;
  if (!fresh.load_text(file_bytes)) return false;
  IpRulesSnapshot s = fresh.snapshot();
  Lock hold(lock_);
  enabled_ = s.enabled;
  mode_ = s.mode;
  allow_ = std::move(s.allow);
  deny_ = std::move(s.deny);
  return true;
}

bool IpRules::parse(std::string_view text) {
  size_t pos = 0;
  std::string_view line;
  while (next_line(text, &pos, &line)) {
    if (line.empty()) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (line == "except:") {
        if (!read_section(text, &pos, &deny_)) return false;
      } else if (line == "accept:") {
        if (!read_section(text, &pos, &allow_)) return false;
      } else {
        return false;
      }
      continue;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ifstart") {
      enabled_ = decimal_value(value);
    } else if (key == "iprule") {
      mode_ = decimal_value(value) != 0 ? IpRuleMode::kDenyList : IpRuleMode::kAllowList;
    } else {
      return false;
    }
  }
  return true;
}

bool IpRules::read_section(std::string_view text, size_t* pos, std::vector<IpRange>* list) {
  list->clear();
  std::string_view line;
  if (!next_line(text, pos, &line) || line != "begin") return false;
  while (next_line(text, pos, &line)) {
    if (line == "end") return true;
    size_t dash = line.find('-');
    if (line.empty() || dash == std::string_view::npos) return false;
    list->push_back({address_value(line.substr(0, dash)), address_value(line.substr(dash + 1))});
  }
  return false;  // cut off before "end"
}

bool IpRules::match(uint32_t addr_net) const {
  const uint32_t a = ipv4_host(addr_net);
  Lock hold(lock_);
  if (enabled_ == 0) return true;
  const std::vector<IpRange>& list = mode_ == IpRuleMode::kAllowList ? allow_ : deny_;
  bool inside = false;
  for (const IpRange& r : list) {
    if (r.start <= a && a <= r.end) {
      inside = true;
      break;
    }
  }
  return mode_ == IpRuleMode::kAllowList ? inside : !inside;
}

IpRulesSnapshot IpRules::snapshot() const {
  Lock hold(lock_);
  return {enabled_, mode_, allow_, deny_};
}

IpRules& ip_rules() {
  // Never destroyed: the signal thread and connection threads may still ask it while the
  // process runs its exit handlers.
  static IpRules* const rules = new IpRules;
  return *rules;
}

bool reload_ip_rules() {
  return ip_rules().load_file(process().program_folder + std::string(kIpRulesFileName));
}

bool reload_ip_rules_whole(std::string* why) {
  const std::string path = process().program_folder + std::string(kIpRulesFileName);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string raw(2 * kIpRulesMaxText + 1, '\0');
  raw.resize(std::fread(raw.data(), 1, raw.size(), f.get()));
  if (!ip_rules().replace_text(raw)) {
    *why = path + " has a line that cannot be read (expected ifstart=, iprule=, and except:/accept: "
           "sections of begin, a-b ranges, end)";
    return false;
  }
  return true;
}

std::string format_ip_rules(const IpRulesSnapshot& rules) {
  auto range_text = [](const IpRange& r) {
    auto dotted = [](uint32_t v) {
      return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." +
             std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255);
    };
    return dotted(r.start) + "-" + dotted(r.end) + "\r\n";
  };
  std::string out = "ifstart=" + std::to_string(rules.enabled) + "\r\n";
  out += "iprule=" + std::to_string(static_cast<uint32_t>(rules.mode)) + "\r\nexcept:\r\nbegin\r\n";
  for (const IpRange& r : rules.deny) out += range_text(r);
  out += "end\r\naccept:\r\nbegin\r\n";
  for (const IpRange& r : rules.allow) out += range_text(r);
  out += "end\r\n";
  return out;
}

}  // namespace wexa
