// The IP rules page's editing: the rule set read and written through the gateway's own reader
// and writer of "iprule.rule", the add and remove rules of the page, and the on-line page's
// blocking of one address. After a save the page asks the server to reload (command 1028).
#pragma once

#include <string>
#include <string_view>

#include "gateway/ip_rules.h"

namespace wexa::manager {

class IpRuleList {
 public:
  // An empty set, rules not in force.
  IpRuleList() = default;

  // Reads the file; a missing file leaves the set empty and not in force. False when the
  // file holds a line the reader cannot take (what came before it is kept).
  bool load(const std::string& path);
  // Writes the whole set back (crash-safe); false when it cannot be written.
  bool save(const std::string& path) const;

  bool in_force() const { return rules_.enabled != 0; }
  void set_in_force(bool on) { rules_.enabled = on ? 1 : 0; }
  // Allow list: only the listed ranges pass; deny list: the listed ranges are refused.
  IpRuleMode mode() const { return rules_.mode; }
  void set_mode(IpRuleMode m) { rules_.mode = m; }
  // The ranges of the current mode, which the page shows and edits.
  const std::vector<IpRange>& current() const;
  const IpRulesSnapshot& rules() const { return rules_; }

  enum class Add { kAdded, kEndBelowStart, kEmpty, kDuplicate, kBadAddress };
  // "新增": the two address texts; kEndBelowStart is refused with end_below_start_message.
  Add add(std::string_view start, std::string_view end);
  // "删除": false when the range is not in the current list.
  bool remove(const IpRange& r);
  // The on-line page's block: the one-address range into the deny list, whatever the mode;
  // false when it is already there.
  bool block(std::string_view address);

 private:
  std::vector<IpRange>& current_list();

  IpRulesSnapshot rules_{0, IpRuleMode::kDenyList, {}, {}};
};

inline constexpr char kEndBelowStartMessage[] = "结束IP地址不能比起始IP地址小!";

// A range as the list shows it: start and end in dotted form.
std::string range_start_text(const IpRange& r);
std::string range_end_text(const IpRange& r);

}  // namespace wexa::manager
