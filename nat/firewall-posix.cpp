// This platform has no firewall component with an application list: the manager cannot be
// created, so adding an exception stops at that step and start-up goes on.
#include "nat/firewall.h"

namespace wexa {

namespace {

class AbsentFirewall final : public FirewallApi {
 public:
  FirewallStatus initialize() override { return kFirewallOk; }
  FirewallStatus create_manager() override { return kFirewallClassNotRegistered; }
  FirewallStatus get_local_policy() override { return kFirewallClassNotRegistered; }
  FirewallStatus get_current_profile() override { return kFirewallClassNotRegistered; }
  FirewallStatus get_authorized_applications() override { return kFirewallClassNotRegistered; }
  FirewallStatus item(const std::string&) override { return kFirewallClassNotRegistered; }
  FirewallStatus get_enabled(bool*) override { return kFirewallClassNotRegistered; }
  FirewallStatus create_application() override { return kFirewallClassNotRegistered; }
  FirewallStatus put_process_image_file_name(const std::string&) override { return kFirewallClassNotRegistered; }
  FirewallStatus put_name(const std::string&) override { return kFirewallClassNotRegistered; }
  FirewallStatus add() override { return kFirewallClassNotRegistered; }
  void release() override {}
  void uninitialize() override {}
};

}  // namespace

std::unique_ptr<FirewallApi> platform_firewall() { return std::make_unique<AbsentFirewall>(); }

}  // namespace wexa
