// Adds this program to the host firewall's authorised applications of the current profile, so
// that peers and players reach its listening sockets. The firewall is reached through an
// interface with one operation per call of the system's firewall component; platforms without
// such a component provide a stand-in whose manager cannot be created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wexa {

// Status of a firewall call: negative = failure (the system's own status codes).
using FirewallStatus = int32_t;

constexpr FirewallStatus kFirewallOk = 0;
constexpr FirewallStatus kFirewallOutOfMemory = static_cast<FirewallStatus>(0x8007000Eu);
// "class not registered": what creating the manager gives where there is no firewall component.
constexpr FirewallStatus kFirewallClassNotRegistered = static_cast<FirewallStatus>(0x80040154u);

// Texts passed to the firewall are copied into buffers of this many characters.
constexpr size_t kFirewallTextChars = 260;

// One method per call of the firewall component, in the order they are made. The object holds
// what the calls obtained (manager, policy, profile, application list, item, new application).
class FirewallApi {
 public:
  virtual ~FirewallApi() = default;
  virtual FirewallStatus initialize() = 0;
  virtual FirewallStatus create_manager() = 0;
  virtual FirewallStatus get_local_policy() = 0;
  virtual FirewallStatus get_current_profile() = 0;
  virtual FirewallStatus get_authorized_applications() = 0;
  // Looks up the entry of an image path in the application list.
  virtual FirewallStatus item(const std::string& image_path) = 0;
  virtual FirewallStatus get_enabled(bool* enabled) = 0;
  virtual FirewallStatus create_application() = 0;
  virtual FirewallStatus put_process_image_file_name(const std::string& image_path) = 0;
  virtual FirewallStatus put_name(const std::string& name) = 0;
  // Adds the new application to the application list.
  virtual FirewallStatus add() = 0;
  // Releases everything obtained so far.
  virtual void release() = 0;
  virtual void uninitialize() = 0;
};

// This platform's firewall component.
std::unique_ptr<FirewallApi> platform_firewall();

// Authorises `image_path` under `name` unless it is already authorised and enabled; writes a
// line on standard output for each outcome and returns the last status.
FirewallStatus add_firewall_exception(FirewallApi& api, const std::string& image_path, const std::string& name);
FirewallStatus add_firewall_exception(const std::string& image_path, const std::string& name);

}  // namespace wexa
