// The firewall exception through the system firewall's COM interfaces: the manager, its local
// policy, the current profile and that profile's authorised applications, one call per step.
#include <winsock2.h>
#include <windows.h>

#include <initguid.h>
#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>

#include "nat/firewall.h"
#include "platform/wide-win32.h"

namespace wexa {

namespace {

// Releases a held interface and nulls the pointer, so a second release() (e.g. from the
// destructor) releases nothing twice.
template <typename T>
void release_ptr(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A BSTR for a text, cut to the buffer size the firewall texts have always been given.
class Text {
 public:
  explicit Text(const std::string& s) {
    std::wstring w = win32::widen(s);
    // widen converts to UTF-16 first, so the limit counts wide characters. A 300-character path
    // keeps its first 259, leaving room for the terminator in a 260-character buffer.
    if (w.size() >= kFirewallTextChars) w.resize(kFirewallTextChars - 1);
    b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~Text() { SysFreeString(b_); }
  // Copying is deleted because the destructor frees the BSTR; a copy would free it twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class ComFirewall final : public FirewallApi {
 public:
  ~ComFirewall() override { release(); }

  FirewallStatus initialize() override {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Already initialised on this thread in another mode still lets us make the calls.
    if (hr == RPC_E_CHANGED_MODE) return kFirewallOk;
    // S_FALSE (already initialised in the same mode) counts as success and still needs a matching
    // CoUninitialize, so it sets initialized_. The changed-mode case leaves it false, so
    // uninitialize does not undo someone else's initialisation.
    initialized_ = SUCCEEDED(hr);
    return SUCCEEDED(hr) ? kFirewallOk : hr;
  }
  FirewallStatus create_manager() override {
    return CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                            reinterpret_cast<void**>(&mgr_));
  }
  // Each getter returns E_POINTER when the previous step's object is missing, which enforces the
  // call order.
  FirewallStatus get_local_policy() override {
    return mgr_ ? mgr_->get_LocalPolicy(&policy_) : E_POINTER;
  }
  FirewallStatus get_current_profile() override {
    return policy_ ? policy_->get_CurrentProfile(&profile_) : E_POINTER;
  }
  FirewallStatus get_authorized_applications() override {
    return profile_ ? profile_->get_AuthorizedApplications(&apps_) : E_POINTER;
  }
  FirewallStatus item(const std::string& image_path) override {
    if (!apps_) return E_POINTER;
    // The previous lookup's result is dropped first, so repeated lookups do not leak.
    release_ptr(found_);
    Text path(image_path);
    return apps_->Item(path.get(), &found_);
  }
  FirewallStatus get_enabled(bool* enabled) override {
    if (!found_) return E_POINTER;
    VARIANT_BOOL on = VARIANT_FALSE;
    HRESULT hr = found_->get_Enabled(&on);
    // enabled is written only on success, and any value other than VARIANT_FALSE counts as
    // enabled.
    if (SUCCEEDED(hr)) *enabled = on != VARIANT_FALSE;
    return hr;
  }
  FirewallStatus create_application() override {
    // Any earlier new application is released first, for the same reason as in item().
    release_ptr(app_);
    return CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                            IID_INetFwAuthorizedApplication, reinterpret_cast<void**>(&app_));
  }
  FirewallStatus put_process_image_file_name(const std::string& image_path) override {
    if (!app_) return E_POINTER;
    Text path(image_path);
    return app_->put_ProcessImageFileName(path.get());
  }
  FirewallStatus put_name(const std::string& name) override {
    if (!app_) return E_POINTER;
    Text n(name);
    return app_->put_Name(n.get());
  }
  FirewallStatus add() override { return apps_ && app_ ? apps_->Add(app_) : E_POINTER; }
  // Releases in reverse order of acquisition: application objects first, then the list, profile,
  // policy and manager.
  void release() override {
    release_ptr(app_);
    release_ptr(found_);
    release_ptr(apps_);
    release_ptr(profile_);
    release_ptr(policy_);
    release_ptr(mgr_);
  }
  void uninitialize() override {
    if (initialized_) CoUninitialize();
    initialized_ = false;
  }

 private:
  bool initialized_ = false;
  INetFwMgr* mgr_ = nullptr;
  INetFwPolicy* policy_ = nullptr;
  INetFwProfile* profile_ = nullptr;
  INetFwAuthorizedApplications* apps_ = nullptr;
  INetFwAuthorizedApplication* found_ = nullptr;
  INetFwAuthorizedApplication* app_ = nullptr;
};

}  // namespace

std::unique_ptr<FirewallApi> platform_firewall() { return std::make_unique<ComFirewall>(); }

}  // namespace wexa
