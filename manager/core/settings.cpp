/*
 * Reads and writes the manager's settings as REG_SZ values below one base key. PlatformRegistry
 * forwards the four operations to the local-machine root, and RegistryStore prefixes every sub-key
 * with its base. The folder, identity and HTTP-fallback readers build on RegistryStore and supply
 * defaults when a read fails. Some readers also store the default back so the next read finds it.
 */
#include "manager/core/settings.h"

#include <cstdlib>

#include "common/netaddr.h"
#include "manager/core/text_file.h"

namespace wexa::manager {

bool PlatformRegistry::read(const std::string& key, const std::string& name, std::string* value) const {
  return reg_.read_string(RegistryRoot::kLocalMachine, key, name, value) == RegistryError::kOk;
}

bool PlatformRegistry::write(const std::string& key, const std::string& name, const std::string& value) {
  return reg_.write_string(RegistryRoot::kLocalMachine, key, name, value) == RegistryError::kOk;
}

bool PlatformRegistry::delete_value(const std::string& key, const std::string& name) {
  return reg_.delete_value(RegistryRoot::kLocalMachine, key, name) == RegistryError::kOk;
}

bool PlatformRegistry::delete_key(const std::string& key) {
  return reg_.delete_key(RegistryRoot::kLocalMachine, key) == RegistryError::kOk;
}

bool RegistryStore::read_string(const std::string& sub_key, const std::string& name, size_t buffer_size,
                                std::string* out) const {
  std::string v;
  // A read fails when the value is absent, empty, or needs more than buffer_size with its
  // terminating zero; with 260, up to 259 characters are accepted, and out is left unchanged on
  // failure.
  if (!reg_.read(base_ + sub_key, name, &v) || v.empty() || v.size() + 1 > buffer_size) return false;
  *out = std::move(v);
  return true;
}

bool RegistryStore::write_string(const std::string& sub_key, const std::string& name, const std::string& text) {
  return reg_.write(base_ + sub_key, name, text);
}

bool RegistryStore::delete_value(const std::string& sub_key, const std::string& name) {
  return reg_.delete_value(base_ + sub_key, name);
}

bool RegistryStore::delete_key(const std::string& sub_key) { return reg_.delete_key(base_ + sub_key); }

std::string install_folder(RegistryStore& store, const std::string& current_folder) {
  std::string v;
  // The first run with no stored path records current_folder, so later runs keep it even if
  // started from elsewhere.
  if (store.read_string(kInstallKey, "installpath", kPathBuffer, &v)) return with_slash(v);
  store.write_string(kInstallKey, "installpath", current_folder);
  return with_slash(current_folder);
}

std::string server_folder(RegistryStore& store, const std::string& current_folder) {
  const char* home = std::getenv("WEXA_HOME");
  // A set but empty WEXA_HOME is ignored and falls through to the installation folder.
  if (home && *home) return with_slash(home);
  return install_folder(store, current_folder);
}

ServerIdentity read_identity(const RegistryStore& store, const std::function<std::string()>& own_address) {
  ServerIdentity id;
  std::string v;
  // Only exactly "0" selects a domain; a missing, empty or other value leaves the address kind.
  if (store.read_string(kOptionKey, "idkey", kValueBuffer, &v) && v == "0") id.kind = IdentityKind::kDomain;
  store.read_string(kOptionKey, "web", kValueBuffer, &id.web);
  if (!store.read_string(kOptionKey, "ip", kValueBuffer, &id.ip)) {
    id.ip = own_address ? own_address() : std::string();
    if (id.ip.empty()) id.ip = "127.0.0.1";
  }
  store.read_string(kOptionKey, "port", kValueBuffer, &id.port);
  return id;
}

HttpFallback read_http_fallback(RegistryStore& store) {
  HttpFallback f;
  std::string v;
  // A missing "player" is written as "Y" and on keeps its default true; a present value turns on
  // only for exactly "Y".
  if (!store.read_string(kOptionKey, "player", kValueBuffer, &v)) {
    store.write_string(kOptionKey, "player", "Y");
  } else {
    f.on = v == "Y";
  }
  store.read_string(kOptionKey, "bandwidth", kValueBuffer, &f.bandwidth);
  return f;
}

std::string own_address_text() { return ipv4_text(local_ipv4()); }

}  // namespace wexa::manager
