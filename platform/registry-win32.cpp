// The system registry itself. Each call opens the key, does its one step and closes it, as the
// contract asks; names compare without regard to letter case because the registry does so.
// A folder given to the constructor is kept for folder() only: there is one registry.
#include "platform/registry.h"

#include <vector>

#include "platform/wide-win32.h"

namespace wexa {
namespace {

// Both limits are checked against the byte length of the narrow text before it is widened. A level
// written in multi-byte characters can therefore be refused even when it is shorter in wide
// characters.
constexpr size_t kMaxKeyLevelChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Only kCurrentUser selects HKEY_CURRENT_USER; every other value opens HKEY_LOCAL_MACHINE.
HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Only bytes below 0x20 and DEL count, so bytes of 0x80 and above (UTF-8 text) pass.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The key path as the registry takes it, or "" when a level is empty, too long or has control
// characters.
std::wstring key_path(const std::string& key) {
  std::string path = key;
  // Only one trailing backslash is dropped. "A\\" becomes "A", but "A\\\\" becomes "A\\", which
  // then fails on its empty last level.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return {};
  size_t pos = 0;
  for (;;) {
    size_t end = path.find('\\', pos);
    // When no further backslash exists, end is npos and substr takes the rest of the path. For
    // example, "Software\\Wexa" yields "Software" and then "Wexa".
    std::string level = path.substr(pos, end == std::string::npos ? end : end - pos);
    if (level.empty() || level.size() > kMaxKeyLevelChars || has_control(level)) return {};
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return win32::widen(path);
}

// An empty name passes, and unlike key levels, control characters are allowed; only the length and
// NUL are checked.
bool valid_value_name(const std::string& name) {
  return name.size() <= kMaxValueNameChars && name.find('\0') == std::string::npos;
}

// Codes not listed, such as a denied access, all become kIo.
RegistryError from_status(LONG rc) {
  switch (rc) {
    case ERROR_SUCCESS: return RegistryError::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return RegistryError::kNotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return RegistryError::kInvalidName;
    case ERROR_MORE_DATA: return RegistryError::kTooLarge;
    default: return RegistryError::kIo;
  }
}

// Owns one open handle, which the destructor closes. As a result, every method here opens the key
// and closes it again before returning. out() lends the handle's address to the opening call.
class Key {
 public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

RegistryError open(RegistryRoot root, const std::string& key, REGSAM access, Key* k) {
  const std::wstring path = key_path(key);
  if (path.empty()) return RegistryError::kInvalidName;
  // A failed open leaves the handle null, so the destructor closes nothing.
  return from_status(RegOpenKeyExW(root_key(root), path.c_str(), 0, access, k->out()));
}

}  // namespace

// Empty, because the Win32 back-end uses the system registry and not a folder.
std::string default_registry_folder() { return {}; }

Registry::Registry(std::string folder) : folder_(std::move(folder)) {}

RegistryError Registry::open_key(RegistryRoot root, const std::string& key) const {
  Key k;
  // The key is only opened to test that it exists; it is closed again when k leaves scope.
  return open(root, key, KEY_READ, &k);
}

RegistryError Registry::create_key(RegistryRoot root, const std::string& key) {
  const std::wstring path = key_path(key);
  if (path.empty()) return RegistryError::kInvalidName;
  Key k;
  // Creating the key also creates its missing parents. When the key already exists, the call
  // succeeds and the result is kOk.
  return from_status(RegCreateKeyExW(root_key(root), path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, k.out(), nullptr));
}

RegistryError Registry::read_string(RegistryRoot root, const std::string& key,
                                    const std::string& name, std::string* out) const {
  if (!valid_value_name(name)) return RegistryError::kInvalidName;
  Key k;
  if (RegistryError e = open(root, key, KEY_QUERY_VALUE, &k); e != RegistryError::kOk) return e;
  const std::wstring wname = win32::widen(name);
  DWORD type = 0, bytes = 0;
  // Called first with no buffer, this only reports the stored size in bytes into bytes.
  LONG rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return from_status(rc);
  // Values that are not strings read as absent.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return RegistryError::kNotFound;
  // One extra wide character is added for a terminator the stored text may lack. Stored bytes of
  // 10 give 5 + 1 = 6 characters, offered to the second call as 12 bytes.
  std::wstring w(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(w.data()),
                        &bytes);
  // If the value grew between the two queries, ERROR_MORE_DATA arrives here as kTooLarge.
  if (rc != ERROR_SUCCESS) return from_status(rc);
  // The stored text may or may not end in its terminator.
  w.resize(bytes / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  *out = win32::narrow(w);
  return RegistryError::kOk;
}

RegistryError Registry::write_string(RegistryRoot root, const std::string& key,
                                     const std::string& name, const std::string& value) {
  // A NUL in the value text is reported as kInvalidName, the same as a bad name.
  if (!valid_value_name(name) || value.find('\0') != std::string::npos)
    return RegistryError::kInvalidName;
  const std::wstring path = key_path(key);
  if (path.empty()) return RegistryError::kInvalidName;
  Key k;
  // Opening with create means the key is made when it is missing.
  LONG rc = RegCreateKeyExW(root_key(root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return from_status(rc);
  const std::wstring w = win32::widen(value);
  // The size includes the terminator, so "ab" is stored as 3 wide characters, 6 bytes.
  return from_status(RegSetValueExW(k.get(), win32::widen(name).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(w.c_str()),
                                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))));
}

RegistryError Registry::delete_value(RegistryRoot root, const std::string& key,
                                     const std::string& name) {
  if (!valid_value_name(name)) return RegistryError::kInvalidName;
  Key k;
  if (RegistryError e = open(root, key, KEY_SET_VALUE, &k); e != RegistryError::kOk) return e;
  // Deleting a value that is absent gives ERROR_FILE_NOT_FOUND, reported as kNotFound.
  return from_status(RegDeleteValueW(k.get(), win32::widen(name).c_str()));
}

RegistryError Registry::delete_key(RegistryRoot root, const std::string& key) {
  Key k;
  // The key is opened only to count its sub-keys before anything is deleted.
  if (RegistryError e = open(root, key, KEY_READ, &k); e != RegistryError::kOk) return e;
  DWORD subkeys = 0;
  if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return RegistryError::kIo;
  if (subkeys > 0) return RegistryError::kHasSubkeys;
  // The path is recomputed here; open has already accepted it, so it is not empty.
  return from_status(RegDeleteKeyW(root_key(root), key_path(key).c_str()));
}

RegistryError Registry::list_values(RegistryRoot root, const std::string& key,
                                    RegistryValues* out) const {
  out->clear();
  Key k;
  if (RegistryError e = open(root, key, KEY_QUERY_VALUE, &k); e != RegistryError::kOk) return e;
  // Sized for the longest value name plus its terminator.
  std::vector<wchar_t> name(kMaxValueNameChars + 1);
  for (DWORD i = 0;; ++i) {
    // Reset on each pass because RegEnumValueW overwrites name_len with the length of the name it
    // found.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD type = 0;
    LONG rc = RegEnumValueW(k.get(), i, name.data(), &name_len, nullptr, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return from_status(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    std::string n = win32::narrow(std::wstring(name.data(), name_len)), v;
    // Each listed value is read again through read_string, which reopens the key. Values that fail
    // to read are left out of the list.
    if (read_string(root, key, n, &v) == RegistryError::kOk) out->emplace_back(std::move(n), std::move(v));
  }
  return RegistryError::kOk;
}

}  // namespace wexa
