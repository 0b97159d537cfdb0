/*
 * Edits an IP rule snapshot held in rules_, with the gateway's IpRules doing the parsing and
 * format_ip_rules the writing. Addresses are converted to host order so that a start and an end
 * can be compared as numbers. add and remove act on the list the current mode selects, while block
 * always targets the deny list.
 */
#include "manager/core/ip_rule_list.h"

#include <algorithm>

#include "common/netaddr.h"
#include "manager/core/text_file.h"

namespace wexa::manager {

namespace {

// A dotted address in host order (first octet most significant).
bool host_order(std::string_view text, uint32_t* v) {
  uint32_t net = 0;
  if (!parse_ipv4(text, &net)) return false;
  *v = ipv4_host(net);
  return true;
}

std::string dotted(uint32_t v) {
  // Host-order value 0x0A000001 prints as 10.0.0.1.
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

}  // namespace

bool IpRuleList::load(const std::string& path) {
  std::string text;
  // Reset before reading, so a missing file yields the empty, not-in-force set and still reports
  // success.
  rules_ = IpRulesSnapshot{0, IpRuleMode::kDenyList, {}, {}};
  if (!read_text_file(path, &text)) return true;
  IpRules reader;
  const bool whole = reader.load_text(text);
  // Taken even when load_text stopped early, which keeps the rules read before the bad line.
  rules_ = reader.snapshot();
  return whole;
}

bool IpRuleList::save(const std::string& path) const { return write_text_file(path, format_ip_rules(rules_)); }

const std::vector<IpRange>& IpRuleList::current() const {
  return rules_.mode == IpRuleMode::kAllowList ? rules_.allow : rules_.deny;
}

std::vector<IpRange>& IpRuleList::current_list() {
  return rules_.mode == IpRuleMode::kAllowList ? rules_.allow : rules_.deny;
}

IpRuleList::Add IpRuleList::add(std::string_view start, std::string_view end) {
  uint32_t a = 0, b = 0;
  if (!host_order(start, &a) || !host_order(end, &b)) return Add::kBadAddress;
  if (b < a) return Add::kEndBelowStart;
  if (a == 0 && b == 0) return Add::kEmpty;  // both address fields left empty
  std::vector<IpRange>& list = current_list();
  const IpRange r{a, b};
  if (std::find(list.begin(), list.end(), r) != list.end()) return Add::kDuplicate;
  list.push_back(r);
  return Add::kAdded;
}

bool IpRuleList::remove(const IpRange& r) {
  std::vector<IpRange>& list = current_list();
  auto it = std::find(list.begin(), list.end(), r);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool IpRuleList::block(std::string_view address) {
  uint32_t a = 0;
  if (!host_order(address, &a)) return false;
  const IpRange r{a, a};
  // A duplicate is detected by the exact single-address range only; an address already inside a
  // wider deny range is still added.
  if (std::find(rules_.deny.begin(), rules_.deny.end(), r) != rules_.deny.end()) return false;
  rules_.deny.push_back(r);
  return true;
}

std::string range_start_text(const IpRange& r) { return dotted(r.start); }
std::string range_end_text(const IpRange& r) { return dotted(r.end); }

}  // namespace wexa::manager
