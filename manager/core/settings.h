// The manager's registry settings: what it reads and writes under "Software\WexaServer\" and
// the defaults that apply when a value is absent. The registry itself is reached through
// `RegistryAccess` (the platform's registry stand-in implements it in the program; tests use
// a map).
//
// Rules:
// - A read succeeds only when the value exists, is not empty and fits the caller's buffer
//   (its length plus the terminating zero); otherwise the default applies.
// - Key and value names compare without regard to letter case (the registry's rule).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/registry.h"

namespace wexa::manager {

// REG_SZ values under full key paths of the local-machine root ("Software\WexaServer\Option").
class RegistryAccess {
 public:
  virtual ~RegistryAccess() = default;
  // False when the key or value does not exist.
  virtual bool read(const std::string& key, const std::string& name, std::string* value) const = 0;
  // Creates the key when needed.
  virtual bool write(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual bool delete_value(const std::string& key, const std::string& name) = 0;
  virtual bool delete_key(const std::string& key) = 0;
};

// The platform's registry stand-in under the local-machine root, as the program uses it.
class PlatformRegistry : public RegistryAccess {
 public:
  explicit PlatformRegistry(Registry& registry) : reg_(registry) {}
  bool read(const std::string& key, const std::string& name, std::string* value) const override;
  bool write(const std::string& key, const std::string& name, const std::string& value) override;
  bool delete_value(const std::string& key, const std::string& name) override;
  bool delete_key(const std::string& key) override;

 private:
  Registry& reg_;
};

inline constexpr char kManagerKeyBase[] = "Software\\WexaServer\\";
inline constexpr char kInstallKey[] = "install";
inline constexpr char kOptionKey[] = "Option";
// Buffer sizes the pages read into.
inline constexpr size_t kPathBuffer = 520;
inline constexpr size_t kValueBuffer = 260;

// A base path and the four operations, each on "base + sub-key".
class RegistryStore {
 public:
  explicit RegistryStore(RegistryAccess& registry, std::string base = kManagerKeyBase)
      : reg_(registry), base_(std::move(base)) {}

  bool read_string(const std::string& sub_key, const std::string& name, size_t buffer_size,
                   std::string* out) const;
  bool write_string(const std::string& sub_key, const std::string& name, const std::string& text);
  bool delete_value(const std::string& sub_key, const std::string& name);
  bool delete_key(const std::string& sub_key);

 private:
  RegistryAccess& reg_;
  std::string base_;
};

// "installpath": the installation folder; when absent, `current_folder` is stored and used.
// The result ends in '/'.
std::string install_folder(RegistryStore& store, const std::string& current_folder);

// The server's program folder, where "iprule.rule" and "FlexLog/" are: WEXA_HOME when set,
// else the installation folder. Ends in '/'.
std::string server_folder(RegistryStore& store, const std::string& current_folder);

// The options of the options page and the link export.
enum class IdentityKind { kDomain, kAddress };
struct ServerIdentity {
  IdentityKind kind = IdentityKind::kAddress;  // "idkey": "0" domain, else address
  std::string web;                             // "web", may be empty
  std::string ip;                              // "ip", or the host's own address
  std::string port = "8032";                   // "port", or "8032"
};
// `own_address` gives the host's address when "ip" is absent ("127.0.0.1" when it gives "").
ServerIdentity read_identity(const RegistryStore& store, const std::function<std::string()>& own_address);

// "player" and "bandwidth" as the options page opens: an absent "player" is stored as "Y".
struct HttpFallback {
  bool on = true;
  std::string bandwidth = "16";
};
HttpFallback read_http_fallback(RegistryStore& store);

// This host's address as dotted text (the deployment's own address rule).
std::string own_address_text();

}  // namespace wexa::manager
