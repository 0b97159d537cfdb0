// Settings registry: string values under hierarchical keys, below two root keys.
//
// Every call opens the key, does its one step and closes it again, so two processes that share
// the registry folder see each other's writes at once. A write replaces the key's whole file
// atomically (temporary file, flush, rename): a reader sees the key before or after the write,
// never half of it. Key and value names compare without regard to ASCII letter case, the way
// settings code has always spelt the same key differently in different places.
//
// Layout in the folder: one folder per root key ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER");
// a key is a file "<name>.key" of "name=value" lines, and its sub-keys sit in the folder
// "<name>/" beside it. File and folder names are the key names folded to lower case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wexa {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

enum class RegistryError {
  kOk,
  kInvalidName,  // empty key level, control characters, NUL in a value, name too long
  kNotFound,     // key or value absent
  kHasSubkeys,   // delete_key: the key still has sub-keys
  kTooLarge,     // the key's file would exceed the size limit
  kIo,           // no registry folder, or the folder or a key's file cannot be read or written
};

const char* registry_error_text(RegistryError e);

// The registry folder in force: WEXA_REGISTRY_DIR (a '/' appended when missing), else
// $XDG_CONFIG_HOME/wexa/registry/, else $HOME/.config/wexa/registry/; "" when none is set.
std::string default_registry_folder();

// The text of a key's file, one "name=value" line per value. Backslash, CR and LF are escaped
// with a backslash in names and values, and '=' in names, so each value is one line and the first
// bare '=' ends the name. Reading is lenient, for files edited by hand: a CR before LF is
// dropped, lines without '=' are skipped, and of two names that differ only in letter case the
// first counts. format(parse(x)) parses back to parse(x).
using RegistryValues = std::vector<std::pair<std::string, std::string>>;
RegistryValues parse_key_file(const std::string& text);
std::string format_key_file(const RegistryValues& values);

class Registry {
 public:
  // folder "" means default_registry_folder().
  explicit Registry(std::string folder = {});
  const std::string& folder() const { return folder_; }

  // Key paths are written with backslashes between levels ("Software\\WexaServer\\Option");
  // a trailing backslash is ignored; an empty path names no key (kInvalidName).

  // kOk when the key exists.
  RegistryError open_key(RegistryRoot root, const std::string& key) const;
  // Creates the key and any missing parents; an existing key is kOk.
  RegistryError create_key(RegistryRoot root, const std::string& key);
  // The value's text; kNotFound when the key or the value is absent. An empty text that was
  // written reads back as kOk with "".
  RegistryError read_string(RegistryRoot root, const std::string& key, const std::string& name,
                            std::string* out) const;
  // Creates the key when needed and sets the value (a value of the same name in another
  // letter case is replaced, keeping its first spelling). Value text must not hold NUL.
  RegistryError write_string(RegistryRoot root, const std::string& key, const std::string& name,
                             const std::string& value);
  RegistryError delete_value(RegistryRoot root, const std::string& key, const std::string& name);
  // Deletes the key itself with its values; kHasSubkeys while sub-keys exist.
  RegistryError delete_key(RegistryRoot root, const std::string& key);
  // Every value of the key in the order they were first written.
  RegistryError list_values(RegistryRoot root, const std::string& key,
                            RegistryValues* out) const;

 private:
  std::string folder_;
};

}  // namespace wexa
