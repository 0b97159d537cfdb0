// The settings registry over a private folder: round trips, letter case, hand-edited files,
// whole-file writes under concurrent writers and readers, and key deletion rules.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
constexpr RegistryRoot kLm = RegistryRoot::kLocalMachine;
constexpr RegistryRoot kCu = RegistryRoot::kCurrentUser;

// Each test gets a fresh temporary folder; SetUp replaces the registry built by the member
// initializer with one over folder_, so no test touches any folder but its own.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made; the fatal assertion ends SetUp
    // and gtest then skips the test body.
    ASSERT_FALSE(root_.path().empty());
    // folder_ keeps its trailing slash, which the prefix check in KeyPathsStayInsideTheirRoot
    // relies on.
    folder_ = root_ / "registry/";
    reg_ = Registry(folder_);
  }

  // Returns the value, or the error text in angle brackets, so one EXPECT_EQ covers both hits and
  // failures, for example "<key or value not found>".
  std::string read(RegistryRoot r, const std::string& key, const std::string& name) {
    std::string v;
    RegistryError e = reg_.read_string(r, key, name, &v);
    return e == RegistryError::kOk ? v : std::string("<") + registry_error_text(e) + ">";
  }

  test::TempDir root_{"reg"};
  std::string folder_;
  Registry reg_{"/nonexistent/"};
};

TEST_F(RegistryTest, ValuesRoundTripWhateverTheirBytes) {
  // The names and values hold the characters a line-based file could confuse: '=', CR and LF,
  // backslashes, an empty name or value, and non-ASCII text.
  const std::pair<const char*, const char*> cases[] = {
      {"installpath", "/opt/wexa/"},
      {"empty", ""},
      {"a=b", "x=y=z"},
      {"line\nbreak", "one\r\ntwo\nthree\\"},
      {"back\\slash", "\\n is not a newline"},
      {"", "the key's default value"},
      {"名称", "WEXA 服务器"},
  };
  for (const auto& [name, value] : cases)
    ASSERT_EQ(reg_.write_string(kLm, "Software\\WexaServer\\Option", name, value),
              RegistryError::kOk)
        << name;
  Registry other(folder_);  // a second handle reads what the first wrote
  for (const auto& [name, value] : cases) {
    std::string got;
    ASSERT_EQ(other.read_string(kLm, "Software\\WexaServer\\Option", name, &got),
              RegistryError::kOk)
        << name;
    EXPECT_EQ(got, value) << name;
  }
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(reg_.list_values(kLm, "Software\\WexaServer\\Option", &all), RegistryError::kOk);
  // Seven cases must give exactly seven entries, so no escaping merged two values or split one.
  ASSERT_EQ(all.size(), std::size(cases));
  EXPECT_EQ(all[0].first, "installpath");  // first-written order

  // Overwrite keeps one value; the roots are separate trees.
  ASSERT_EQ(reg_.write_string(kLm, "Software\\WexaServer\\Option", "empty", "now set"),
            RegistryError::kOk);
  EXPECT_EQ(read(kLm, "Software\\WexaServer\\Option", "empty"), "now set");
  // The same key and name under kCu is not found, because each root is its own tree.
  EXPECT_EQ(read(kCu, "Software\\WexaServer\\Option", "empty"), "<key or value not found>");
  // The value is built with an explicit length of 3 so the NUL byte is kept; a value holding it is
  // refused with kInvalidName.
  EXPECT_EQ(reg_.write_string(kLm, "k", "nul", std::string("a\0b", 3)),
            RegistryError::kInvalidName);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreLetterCase) {
  ASSERT_EQ(reg_.write_string(kLm, "Software\\WexaServer\\Option", "ShareFilesList.share", "1"),
            RegistryError::kOk);
  // Key path and value name both differ in case from the write, yet the read still finds "1".
  EXPECT_EQ(read(kLm, "SOFTWARE\\wexaserver\\option", "sharefileslist.SHARE"), "1");
  // A write in another spelling replaces the value and keeps its first spelling.
  ASSERT_EQ(reg_.write_string(kLm, "software\\WEXASERVER\\OPTION", "SHAREFILESLIST.SHARE", "2"),
            RegistryError::kOk);
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(reg_.list_values(kLm, "Software\\WexaServer\\Option", &all), RegistryError::kOk);
  // The second write replaced the first instead of adding a value, so one entry remains, spelt as
  // first written.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "ShareFilesList.share");
  EXPECT_EQ(all[0].second, "2");

  // The uninstall's order: the value, then the key, spelt in lower case; then the parent.
  EXPECT_EQ(reg_.delete_value(kLm, "Software\\WexaServer\\option", "sharefileslist.share"),
            RegistryError::kOk);
  EXPECT_EQ(reg_.delete_value(kLm, "Software\\WexaServer\\option", "sharefileslist.share"),
            RegistryError::kNotFound);
  // A key that still has a sub-key ("option") is refused with kHasSubkeys.
  EXPECT_EQ(reg_.delete_key(kLm, "SOFTWARE\\WexaServer"), RegistryError::kHasSubkeys);
  EXPECT_EQ(reg_.delete_key(kLm, "Software\\WexaServer\\option"), RegistryError::kOk);
  EXPECT_EQ(reg_.open_key(kLm, "Software\\WexaServer\\Option"), RegistryError::kNotFound);
  EXPECT_EQ(reg_.open_key(kLm, "Software\\WexaServer"), RegistryError::kOk);  // a parent
  EXPECT_EQ(reg_.delete_key(kLm, "SOFTWARE\\WexaServer"), RegistryError::kOk);
  EXPECT_EQ(reg_.delete_key(kLm, "SOFTWARE\\WexaServer"), RegistryError::kNotFound);
  // Deleting "WexaServer" removes only that level; its parent "Software" stays.
  EXPECT_EQ(reg_.open_key(kLm, "Software"), RegistryError::kOk);
}

TEST_F(RegistryTest, KeyPathsStayInsideTheirRoot) {
  // A trailing backslash is the base path joined with an empty sub-key.
  ASSERT_EQ(reg_.write_string(kLm, "Software\\WexaServer\\", "v", "1"), RegistryError::kOk);
  EXPECT_EQ(read(kLm, "Software\\WexaServer", "v"), "1");
  // Refused key paths: empty, a lone backslash, a leading backslash, an empty level between two
  // backslashes, and a newline.
  for (const char* bad : {"", "\\", "\\Software", "Software\\\\WexaServer", "a\nb"})
    EXPECT_EQ(reg_.write_string(kLm, bad, "v", "1"), RegistryError::kInvalidName) << bad;
  // A single level of 256 characters is refused.
  EXPECT_EQ(reg_.create_key(kLm, std::string(256, 'k')), RegistryError::kInvalidName);

  // Levels that look like paths are names like any other.
  for (const char* odd : {"..", "..\\..\\escape", "a/../../b", ".hidden", "x.key", "100%"}) {
    ASSERT_EQ(reg_.write_string(kCu, odd, "v", odd), RegistryError::kOk) << odd;
  }
  for (const char* odd : {"..", "..\\..\\escape", "a/../../b", ".hidden", "x.key", "100%"})
    EXPECT_EQ(read(kCu, odd, "v"), odd);
  // A level named "x.key" is not confused with a key named "x".
  EXPECT_EQ(read(kCu, "x", "v"), "<key or value not found>");
  // Every file or folder made under the temporary root must lie under folder_; the appended "/"
  // lets folder_ itself pass and shows that no ".." or "/" level escaped.
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    std::string p = e.path().string() + "/";
    EXPECT_EQ(p.rfind(folder_, 0), 0u) << p;
  }
}

TEST_F(RegistryTest, HandEditedFilesLoadAndCountFirstSpelling) {
  ASSERT_EQ(reg_.create_key(kLm, "Software\\WexaServer\\install"), RegistryError::kOk);
  // On disk, a root is a folder named after it, levels are stored in lower case, and the last
  // level is a file ending in ".key".
  std::string file = folder_ + "HKEY_LOCAL_MACHINE/software/wexaserver/install.key";
  ASSERT_TRUE(fs::exists(file));
  {
    // Hand-edited content: CRLF ends, a line without '=', a blank line, a second spelling of
    // "installpath", and a last line with no line end.
    std::ofstream f(file, std::ios::binary);
    f << "installpath=/opt/wexa/\r\n"
         "no equals sign here\r\n"
         "\r\n"
         "InstallPath=/second/spelling\r\n"
         "last=no line end";
  }
  // Of the two spellings, the first one read wins, so "/second/spelling" is ignored.
  EXPECT_EQ(read(kLm, "Software\\WexaServer\\install", "installpath"), "/opt/wexa/");
  EXPECT_EQ(read(kLm, "Software\\WexaServer\\install", "last"), "no line end");
  // Rewritten, the file is plain LF lines with one value per name.
  ASSERT_EQ(reg_.write_string(kLm, "Software\\WexaServer\\install", "x", "y"), RegistryError::kOk);
  std::ifstream f(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // After a write the malformed line, the blank line and the duplicate are gone, order is kept and
  // lines end in LF.
  EXPECT_EQ(text, "installpath=/opt/wexa/\nlast=no line end\nx=y\n");
}

TEST_F(RegistryTest, ReadersSeeWholeWritesAndConcurrentWritersLoseNothing) {
  const std::string key = "Software\\WexaServer\\Option";
  // Long values make a partly written file show up as a text that matches neither a nor b.
  const std::string a(4000, 'a'), b(4000, 'b');
  ASSERT_EQ(reg_.write_string(kLm, key, "big", a), RegistryError::kOk);

  // Two writer processes and a writer thread add values of their own and flip "big" between
  // two long texts; a reader thread must only ever see one of the two whole texts.
  constexpr int kEach = 100;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      Registry w(folder_);
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // The && chain stops writing after the first failure and still leaves ok false.
        ok = ok && w.write_string(kLm, key, "p" + std::to_string(p) + "_" + std::to_string(i),
                                  "v") == RegistryError::kOk;
        ok = ok && w.write_string(kLm, key, "big", i % 2 ? a : b) == RegistryError::kOk;
      }
      // _exit keeps the child from running the parent's test-framework exit handlers.
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // Threads start after the forks, so no child inherits a lock held by one of them.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    Registry r(folder_);
    while (!stop) {
      std::string v;
      // A read counts as torn if it fails or returns anything but one of the two whole texts.
      if (r.read_string(kLm, key, "big", &v) != RegistryError::kOk || (v != a && v != b)) ++torn;
      ++reads;
    }
  });
  bool written = true;
  for (int i = 0; i < kEach; ++i)
    written = written && reg_.write_string(kLm, key, "t_" + std::to_string(i), "v") ==
                             RegistryError::kOk;
  EXPECT_TRUE(written);
  for (pid_t pid : kids) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The reader stops only after both children are reaped, so it ran alongside all of their writes.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";

  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(reg_.list_values(kLm, key, &all), RegistryError::kOk);
  std::set<std::string> names;
  for (const auto& nv : all) names.insert(nv.first);
  EXPECT_EQ(names.size(), all.size());
  // 1 + 3 * 100 = 301: "big", plus 100 names from each of the two processes and from this thread.
  EXPECT_EQ(all.size(), 1u + 3u * kEach);
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(folder_)) {
    std::string n = e.path().filename().string();
    // Among names starting with '.', only ".lock" may remain.
    EXPECT_TRUE(n == ".lock" || n[0] != '.') << n;
  }
}

TEST(RegistryFolder, FollowsTheEnvironment) {
  // The getenv results are copied into keep, because setenv may overwrite the storage those
  // pointers refer to.
  const char* saved[3] = {getenv("WEXA_REGISTRY_DIR"), getenv("XDG_CONFIG_HOME"), getenv("HOME")};
  std::string keep[3];
  for (int i = 0; i < 3; ++i) keep[i] = saved[i] ? saved[i] : "";
  setenv("WEXA_REGISTRY_DIR", "/r/x", 1);
  setenv("XDG_CONFIG_HOME", "/c", 1);
  setenv("HOME", "/h", 1);
  // Order of choice: WEXA_REGISTRY_DIR, then XDG_CONFIG_HOME plus "wexa/registry/", then HOME plus
  // ".config/wexa/registry/", and an empty string when none is set; a trailing slash is added.
  EXPECT_EQ(default_registry_folder(), "/r/x/");
  unsetenv("WEXA_REGISTRY_DIR");
  EXPECT_EQ(default_registry_folder(), "/c/wexa/registry/");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_registry_folder(), "/h/.config/wexa/registry/");
  unsetenv("HOME");
  EXPECT_EQ(default_registry_folder(), "");
  // Built while none of the three variables is set, this registry reports kIo for both a write and
  // an open.
  Registry nowhere;
  EXPECT_EQ(nowhere.write_string(RegistryRoot::kLocalMachine, "k", "v", "1"), RegistryError::kIo);
  EXPECT_EQ(nowhere.open_key(RegistryRoot::kLocalMachine, "k"), RegistryError::kIo);
  const char* names[3] = {"WEXA_REGISTRY_DIR", "XDG_CONFIG_HOME", "HOME"};
  // Puts back each variable as it was before the test, unsetting those that had no value.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], keep[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace wexa
