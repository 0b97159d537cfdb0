// IP allow/deny rules for incoming peer connections, read from "iprule.rule" in the program
// folder. The manager writes that file and asks for a reload; the engine asks match() for
// every accepted peer connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"

namespace wexa {

inline constexpr std::string_view kIpRulesFileName = "iprule.rule";
// A load reads at most this many characters of the file (after CR LF became LF).
inline constexpr size_t kIpRulesMaxText = 102400;

// Both bounds in host byte order (first octet most significant); the end is inclusive,
// because the manager writes one-address ranges as "a-a".
struct IpRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const IpRange&) const = default;
};

enum class IpRuleMode : uint32_t { kAllowList = 0, kDenyList = 1 };

struct IpRulesSnapshot {
  int32_t enabled = 0;
  IpRuleMode mode = IpRuleMode::kDenyList;
  std::vector<IpRange> allow;
  std::vector<IpRange> deny;
};

class IpRules {
 public:
  // Rules off, deny-list mode, both lists empty.
  IpRules() = default;

  // Reads the file in text mode and applies it. False when the file cannot be opened
  // (nothing changes) or a line cannot be interpreted (what came before it stays).
  bool load_file(const std::string& path);
  // The same over file bytes already in memory (CR LF is read as LF, the text ends at the
  // first zero byte or after kIpRulesMaxText characters).
  bool load_text(std::string_view file_bytes);
  // All or nothing: the rules change only when the whole text reads; otherwise the rules in
  // force stay and false is returned.
  bool replace_text(std::string_view file_bytes);

  // True when a peer at this address (network byte order) may connect.
  bool match(uint32_t addr_net) const;

  IpRulesSnapshot snapshot() const;

 private:
  bool parse(std::string_view text);
  bool read_section(std::string_view text, size_t* pos, std::vector<IpRange>* list);

  // The IP-rules lock: held for a whole load and for every match, so a match never sees
  // half a file.
  mutable CriticalSection lock_;
  int32_t enabled_ = 0;
  IpRuleMode mode_ = IpRuleMode::kDenyList;
  std::vector<IpRange> allow_;
  std::vector<IpRange> deny_;
};

// The process's rules, constructed on first use (rules off until a load).
IpRules& ip_rules();
// Loads program folder + "iprule.rule" into ip_rules(): start-up and the reload command.
bool reload_ip_rules();
// The operator's reload (SIGHUP): program folder + "iprule.rule" applied whole, or not at all
// with the reason in *why (file unreadable, or which part could not be read).
bool reload_ip_rules_whole(std::string* why);

// The file text in the manager's layout (CR LF line ends): used by tools and tests that
// write the file.
std::string format_ip_rules(const IpRulesSnapshot& rules);

}  // namespace wexa
