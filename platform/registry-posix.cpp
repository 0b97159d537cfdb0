#include "platform/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"
#include "platform/files.h"

namespace wexa {
namespace {

// A key's file holds a few settings; anything far larger is not ours to load.
constexpr size_t kMaxKeyFileBytes = 1 << 20;
// As the registry has always limited them.
constexpr size_t kMaxKeyLevelBytes = 255;
constexpr size_t kMaxValueNameBytes = 16383;

std::string with_slash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One key level as a file-system name: lower case, with '/', '%' and '.' written as %XX, so
// that no level climbs out of its folder, and no level's "<name>.key" file or "<name>/" folder
// can be taken for another's (or for a dot file).
std::string level_file_name(const std::string& level) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < level.size(); ++i) {
    char c = ascii_lower(level[i]);
    if (c == '/' || c == '%' || c == '.') {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

const char* root_folder_name(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Where a key lives: the folders from the root down to its parent, and its own name.
struct KeyPath {
  std::vector<std::string> folders;  // full paths, root folder first, each ending in '/'
  std::string file;                  // "<parent folder><level>.key"
  std::string subkeys;               // "<parent folder><level>/"
};

bool key_path(const std::string& folder, RegistryRoot root, const std::string& key,
              KeyPath* out) {
  std::string path = key;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return false;
  std::string dir = folder + root_folder_name(root) + "/";
  out->folders = {dir};
  size_t pos = 0;
  for (;;) {
    size_t end = path.find('\\', pos);
    std::string level = path.substr(pos, end == std::string::npos ? end : end - pos);
    if (level.empty() || level.size() > kMaxKeyLevelBytes || has_control(level)) return false;
    std::string name = level_file_name(level);
    if (end == std::string::npos) {
      out->file = dir + name + ".key";
      out->subkeys = dir + name + "/";
      return true;
    }
    dir += name + "/";
    out->folders.push_back(dir);
    pos = end + 1;
  }
}

bool valid_value_name(const std::string& name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == std::string::npos;
}

using Values = RegistryValues;

}  // namespace

namespace {

RegistryError load_values(const std::string& file, Values* out) {
  std::vector<uint8_t> bytes;
  switch (read_file_prefix(file, kMaxKeyFileBytes + 1, &bytes, nullptr)) {
    case ReadStatus::missing: return RegistryError::kNotFound;
    case ReadStatus::error: return RegistryError::kIo;
    case ReadStatus::ok: break;
  }
  if (bytes.size() > kMaxKeyFileBytes) return RegistryError::kTooLarge;
  *out = parse_key_file(std::string(bytes.begin(), bytes.end()));
  return RegistryError::kOk;
}

// The temporary name starts with '.', which no key level's name contains.
RegistryError store_values(const KeyPath& kp, const Values& values) {
  std::string text = format_key_file(values);
  if (text.size() > kMaxKeyFileBytes) return RegistryError::kTooLarge;
  size_t slash = kp.file.rfind('/');
  std::string temp = kp.file.substr(0, slash + 1) + "." + kp.file.substr(slash + 1) + ".tmp" +
                     std::to_string(::getpid());
  return replace_file(kp.file, temp, text.data(), text.size(), nullptr) ? RegistryError::kOk
                                                                        : RegistryError::kIo;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates every folder of path that is missing (path ends in '/').
bool make_folders(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && !make_folder(path.substr(0, i))) return false;
  }
  return true;
}

// Makes the key's parents and the key itself, each as an empty key file when absent.
RegistryError ensure_key(const KeyPath& kp) {
  if (!make_folders(kp.folders.front())) return RegistryError::kIo;
  for (size_t i = 1; i < kp.folders.size(); ++i) {
    const std::string& dir = kp.folders[i];
    std::string parent_file = dir.substr(0, dir.size() - 1) + ".key";
    if (!make_folder(dir.substr(0, dir.size() - 1))) return RegistryError::kIo;
    int fd = ::open(parent_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return RegistryError::kIo;
    ::close(fd);
  }
  if (!is_file(kp.file)) {
    int fd = ::open(kp.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return RegistryError::kIo;
    ::close(fd);
  }
  return RegistryError::kOk;
}

bool has_subkeys(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".key") == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Serialises the read-modify-write of key files between the threads and processes that share
// the folder (each holder has its own open file, so threads exclude each other too). Readers
// need no lock: they see whole files.
class WriteLock {
 public:
  explicit WriteLock(const std::string& folder) {
    if (!make_folders(folder)) return;
    fd_ = ::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string default_registry_folder() {
  if (const char* v = std::getenv("WEXA_REGISTRY_DIR"); v && *v) return with_slash(v);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return with_slash(x) + "wexa/registry/";
  if (const char* h = std::getenv("HOME"); h && *h) return with_slash(h) + ".config/wexa/registry/";
  return {};
}

Registry::Registry(std::string folder)
    : folder_(folder.empty() ? default_registry_folder() : with_slash(std::move(folder))) {}

RegistryError Registry::open_key(RegistryRoot root, const std::string& key) const {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp)) return RegistryError::kInvalidName;
  return is_file(kp.file) ? RegistryError::kOk : RegistryError::kNotFound;
}

RegistryError Registry::create_key(RegistryRoot root, const std::string& key) {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp)) return RegistryError::kInvalidName;
  WriteLock lock(folder_);
  if (!lock.held()) return RegistryError::kIo;
  return ensure_key(kp);
}

RegistryError Registry::read_string(RegistryRoot root, const std::string& key,
                                    const std::string& name, std::string* out) const {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp) || !valid_value_name(name))
    return RegistryError::kInvalidName;
  Values values;
  if (RegistryError e = load_values(kp.file, &values); e != RegistryError::kOk) return e;
  for (const auto& [n, v] : values) {
    if (equals_ignoring_case(n, name)) {
      if (out) *out = v;
      return RegistryError::kOk;
    }
  }
  return RegistryError::kNotFound;
}

RegistryError Registry::write_string(RegistryRoot root, const std::string& key,
                                     const std::string& name, const std::string& value) {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp) || !valid_value_name(name) ||
      value.find('\0') != std::string::npos)
    return RegistryError::kInvalidName;
  WriteLock lock(folder_);
  if (!lock.held()) return RegistryError::kIo;
  if (RegistryError e = ensure_key(kp); e != RegistryError::kOk) return e;
  Values values;
  if (RegistryError e = load_values(kp.file, &values); e != RegistryError::kOk) return e;
  bool replaced = false;
  for (auto& [n, v] : values) {
    if (equals_ignoring_case(n, name)) {
      v = value;
      replaced = true;
      break;
    }
  }
  if (!replaced) values.emplace_back(name, value);
  return store_values(kp, values);
}

RegistryError Registry::delete_value(RegistryRoot root, const std::string& key,
                                     const std::string& name) {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp) || !valid_value_name(name))
    return RegistryError::kInvalidName;
  if (!is_file(kp.file)) return RegistryError::kNotFound;
  WriteLock lock(folder_);
  if (!lock.held()) return RegistryError::kIo;
  Values values;
  if (RegistryError e = load_values(kp.file, &values); e != RegistryError::kOk) return e;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (equals_ignoring_case(it->first, name)) {
      values.erase(it);
      return store_values(kp, values);
    }
  }
  return RegistryError::kNotFound;
}

RegistryError Registry::delete_key(RegistryRoot root, const std::string& key) {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp)) return RegistryError::kInvalidName;
  if (!is_file(kp.file)) return RegistryError::kNotFound;
  WriteLock lock(folder_);
  if (!lock.held()) return RegistryError::kIo;
  if (has_subkeys(kp.subkeys)) return RegistryError::kHasSubkeys;
  if (::unlink(kp.file.c_str()) != 0)
    return errno == ENOENT ? RegistryError::kNotFound : RegistryError::kIo;
  ::rmdir(kp.subkeys.c_str());  // the emptied folder of its former sub-keys, if any
  return RegistryError::kOk;
}

RegistryError Registry::list_values(RegistryRoot root, const std::string& key,
                                    RegistryValues* out) const {
  if (folder_.empty()) return RegistryError::kIo;  // no folder configured or found
  KeyPath kp;
  if (!key_path(folder_, root, key, &kp)) return RegistryError::kInvalidName;
  Values values;
  if (RegistryError e = load_values(kp.file, &values); e != RegistryError::kOk) return e;
  if (out) *out = std::move(values);
  return RegistryError::kOk;
}

}  // namespace wexa
