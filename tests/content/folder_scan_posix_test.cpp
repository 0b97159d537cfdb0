// Folder scans over symbolic links and paths too long to resolve: what POSIX systems have
// (the Windows build does not run these).
#include <gtest/gtest.h>

#include <filesystem>

#include "content/folder_scan.h"
#include "content_fixture.h"
#include "too_deep_tree_posix.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
class FolderScanTest : public test::ContentTest {};

// Links to folders are not followed (they could lead out, or back up into a loop); a link to
// a file counts as the file.
TEST_F(FolderScanTest, FollowsLinksToFilesOnly) {
  test::write_text(dir / "m/a.rmvb", "x");
  test::write_text(dir / "m/d/e.mp3", "x");
  test::write_text(dir / "elsewhere/g.mp3", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "m/linked");
  fs::create_directory_symlink(dir / "m", dir / "m/d/loop");
  fs::create_symlink(dir / "elsewhere/g.mp3", dir / "m/h.mp3");
  std::vector<std::string> out;
  ASSERT_EQ(scan_folder(folder + "m/", &out, ""), 0);
  const std::string m = folder + "m/";
  EXPECT_EQ(out, (std::vector<std::string>{m + "a.rmvb", m + "d/e.mp3", m + "h.mp3"}));
}

// A folder below that cannot be listed to its end fails the whole scan: nothing is added, and
// the reason names the folder.
TEST_F(FolderScanTest, FailsWholeOnAFolderTooDeepToList) {
  const std::string m = folder + "m/";
  test::write_text(m + "a.rmvb", "x");
  fs::create_directories(m + "d");
  ASSERT_TRUE(test::make_too_deep_tree(m + "d/"));
  std::vector<std::string> out = {"kept"};
  std::string why;
  EXPECT_EQ(scan_folder(m, &out, "", &why), -1);
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
  EXPECT_NE(why.find(m + "d/" + test::too_deep_name() + "/"), std::string::npos) << why;
  test::remove_too_deep_tree(m + "d/");
}

}  // namespace
}  // namespace wexa
