/*
 * Drives a FirewallApi through the calls that check whether an image path is authorised and
 * enabled in the current profile, and adds it if not. add_firewall_exception initialises the
 * component and walks manager, policy and profile. app_is_enabled then looks the path up, and
 * add_app creates, fills and adds a new entry. Each failure is logged under the failing call's
 * name with its status in hex, and that status is returned.
 */
#include "nat/firewall.h"

#include <cstdio>

#include "common/log.h"

namespace wexa {

namespace {

void report(const char* what, FirewallStatus status) {
  // Casting through uint32_t keeps a negative status from sign-extending, so kFirewallOutOfMemory
  // prints as 0x8007000e.
  log_warn("%s failed: 0x%08lx", what, static_cast<unsigned long>(static_cast<uint32_t>(status)));
}

// The firewall takes its texts as copies of at most kFirewallTextChars - 1 characters; a text
// that does not fit, or is empty, leaves the copy empty, which the component reports as out of
// memory.
bool copyable(const std::string& text) { return !text.empty() && text.size() < kFirewallTextChars; }

// Whether the image is in the list and enabled. A failed lookup means "not authorised".
FirewallStatus app_is_enabled(FirewallApi& api, const std::string& image_path, bool* enabled) {
  *enabled = false;
  FirewallStatus st = api.get_authorized_applications();
  if (st < 0) {
    report("get_AuthorizedApplications", st);
    return st;
  }
  if (!copyable(image_path)) {
    report("SysAllocString", kFirewallOutOfMemory);
    return kFirewallOutOfMemory;
  }
  // Returns kFirewallOk with enabled left false, so add_firewall_exception goes on to add_app.
  if (api.item(image_path) < 0) {
    log_info("Authorized application %s is disabled in the firewall.", image_path.c_str());
    return kFirewallOk;
  }
  bool on = false;
  st = api.get_enabled(&on);
  if (st < 0) {
    report("get_Enabled", st);
    return st;
  }
  *enabled = on;
  log_info("Authorized application %s is %s in the firewall.", image_path.c_str(),
           on ? "enabled" : "disabled");
  return st;
}

FirewallStatus add_app(FirewallApi& api, const std::string& image_path, const std::string& name) {
  FirewallStatus st = api.get_authorized_applications();
  if (st < 0) {
    report("get_AuthorizedApplications", st);
    return st;
  }
  if ((st = api.create_application()) < 0) {
    report("CoCreateInstance", st);
    return st;
  }
  // Checked before the text is passed on: a 260-byte path fails here and a 259-byte one passes.
  if (!copyable(image_path)) {
    report("SysAllocString", kFirewallOutOfMemory);
    return kFirewallOutOfMemory;
  }
  if ((st = api.put_process_image_file_name(image_path)) < 0) {
    report("put_ProcessImageFileName", st);
    return st;
  }
  if (!copyable(name)) {
    report("SysAllocString", kFirewallOutOfMemory);
    return kFirewallOutOfMemory;
  }
  if ((st = api.put_name(name)) < 0) {
    report("put_Name", st);
    return st;
  }
  if ((st = api.add()) < 0) {
    report("Add", st);
    return st;
  }
  log_info("Authorized application %s is now enabled in the firewall.", image_path.c_str());
  return st;
}

}  // namespace

FirewallStatus add_firewall_exception(FirewallApi& api, const std::string& image_path, const std::string& name) {
  FirewallStatus st = api.initialize();
  if (st < 0) {
    report("CoInitialize", st);
    return st;
  }
  // Failures while reaching the profile end here and leave the component initialised.
  const struct {
    FirewallStatus (FirewallApi::*call)();
    const char* what;
  } steps[] = {{&FirewallApi::create_manager, "CoCreateInstance"},
               {&FirewallApi::get_local_policy, "get_LocalPolicy"},
               {&FirewallApi::get_current_profile, "get_CurrentProfile"}};
  for (const auto& step : steps) {
    // Calls each step through its member pointer in table order; no step runs after a failure.
    if ((st = (api.*step.call)()) < 0) {
      report(step.what, st);
      api.release();
      std::fflush(stdout);
      return st;
    }
  }
  bool enabled = false;
  // Only an entry that is already enabled skips add_app. A lookup error is reported under its own
  // name and returned without adding anything.
  st = app_is_enabled(api, image_path, &enabled);
  if (st < 0)
    report("WindowsFirewallAppIsEnabled", st);
  else if (!enabled)
    st = add_app(api, image_path, name);
  // Objects are released before uninitialize, and standard output is flushed so the logged lines
  // appear before returning.
  api.release();
  api.uninitialize();
  std::fflush(stdout);
  return st;
}

// Uses this platform's implementation, which is destroyed on return.
FirewallStatus add_firewall_exception(const std::string& image_path, const std::string& name) {
  std::unique_ptr<FirewallApi> api = platform_firewall();
  return add_firewall_exception(*api, image_path, name);
}

}  // namespace wexa
