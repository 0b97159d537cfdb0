#include "common/publish_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/utf8_text.h"
#include "platform/files.h"
#include "tests/support/files.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

// A list as WEXA_PUBLISH_ROOTS is written on this system.
std::string list(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) text += (text.empty() ? "" : std::string(1, path_list_separator())) + e;
  return text;
}

// A folder as resolved folders are given: '/' between levels, no trailing '/'.
std::string slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

const bool kWindows = path_list_separator() == ';';

struct Admission {
  std::string path;
  bool admitted;
};
void expect_admissions(const PublishRoots& roots, const std::vector<Admission>& cases) {
  for (const Admission& c : cases) EXPECT_EQ(roots.admits(c.path), c.admitted) << c.path;
}

// The list splits as PATH does on each system, and only its absolute folders count: on Windows
// those begin with a drive (either slash) or are shares, so "/x" is not one there.
TEST(PublishRoots, ListsSplitAsTheSystemWritesThem) {
  struct Case {
    std::string text;
    std::vector<std::string> folders, rejected;
  };
  const std::vector<Case> linux_cases = {
      {"/srv/wexa-a:/srv/wexa-b/", {"/srv/wexa-a", "/srv/wexa-b"}, {}},
      {"/srv/wexa-a/./x/..::relative", {"/srv/wexa-a"}, {"", "relative"}},
      {"C:/media", {"/media"}, {"C"}},
      {"/", {"/"}, {}},
  };
  const std::vector<Case> windows_cases = {
      {"C:\\wexa-a\\show;c:/wexa-b/", {"C:/wexa-a/show", "c:/wexa-b"}, {}},
      {"C:/wexa-a/./x/..;;relative;/rooted;C:relative", {"C:/wexa-a"}, {"", "relative", "/rooted", "C:relative"}},
      {"C:/", {"C:/"}, {}},
      {"C:\\", {"C:/"}, {}},
  };
  for (const Case& c : kWindows ? windows_cases : linux_cases) {
    std::vector<std::string> rejected;
    const PublishRoots roots = PublishRoots::parse(c.text, &rejected);
    EXPECT_FALSE(roots.anywhere()) << c.text;
    EXPECT_EQ(roots.folders(), c.folders) << c.text;
    EXPECT_EQ(rejected, c.rejected) << c.text;
  }
}

struct PublishRootsTree : ::testing::Test {
  test::TempDir dir{"roots"};
  const std::string d = slashed(dir.path());
  void SetUp() override {
    ASSERT_TRUE(test::write_text(d + "/media/show/a.rmvb", "a"));
    ASSERT_TRUE(test::write_text(d + "/media/show2/x", "x"));
    ASSERT_TRUE(test::write_text(d + "/secret/key", "k"));
    fs::create_directories(text_path(d + "/media/show/sub"));
  }
};

// Whole folders, after ".." is resolved, so that no path leads out of a root; a fetch target
// that does not exist yet is resolved as far as it exists.
TEST_F(PublishRootsTree, AdmitsWholeFoldersAfterResolvingThePath) {
  const PublishRoots roots = PublishRoots::parse(list({d + "/media/show/", d + "/media/show/sub/../../../other"}));
  EXPECT_EQ(roots.folders(), (std::vector<std::string>{d + "/media/show", d + "/other"}));
  expect_admissions(roots, {
      {d + "/media/show", true},
      {d + "/media/show/", true},
      {d + "/media/show/a.rmvb", true},
      {d + "/media/show/sub/", true},
      {d + "/media/show/new/file.rmvb", true},
      {d + "/other/new/file.rmvb", true},
      {d + "/media/show2/x", false},
      {d + "/media/show2", false},
      {d + "/media", false},
      {d + "/media/show/../show2/x", false},
      {d + "/media/show/sub/../../../secret/key", false},
      {"media/show/a.rmvb", false},
      {"", false},
  });
  if (kWindows) {  // the system's own separator works as well
    std::string native = d + "/media/show/a.rmvb";
    for (char& ch : native)
      if (ch == '/') ch = '\\';
    EXPECT_TRUE(roots.admits(native)) << native;
  }

  EXPECT_TRUE(PublishRoots().anywhere());
  EXPECT_TRUE(PublishRoots().admits(d + "/secret/key"));
  // The root of the file system admits everything on it.
  const std::string top = path_text(text_path(d).root_path());
  EXPECT_TRUE(PublishRoots::parse(top).admits(d + "/secret/key")) << top;
  // Every entry unusable: nothing is admitted rather than everything.
  const PublishRoots none = PublishRoots::parse("relative");
  EXPECT_FALSE(none.anywhere());
  EXPECT_FALSE(none.admits(d + "/media/show/a.rmvb"));
}

// Links are followed before the check: one into a root is inside it, one out of it is not.
TEST_F(PublishRootsTree, LinksAreFollowedBeforeTheCheck) {
  std::error_code ec;
  fs::create_symlink(text_path(d + "/secret/key"), text_path(d + "/media/show/key.rmvb"), ec);
  if (!ec) fs::create_directory_symlink(text_path(d + "/secret"), text_path(d + "/media/show/out"), ec);
  if (!ec) fs::create_directory_symlink(text_path(d + "/media/show"), text_path(d + "/showlink"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const PublishRoots roots = PublishRoots::parse(d + "/showlink");
  expect_admissions(roots, {
      {d + "/showlink/a.rmvb", true},
      {d + "/media/show/key.rmvb", false},
      {d + "/media/show/out/key", false},
      {d + "/media/show/out/new", false},
  });
}

}  // namespace
}  // namespace wexa
