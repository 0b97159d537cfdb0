#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/ticks.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

struct Tree {
  test::TempDir dir{"watch"};
  const std::string& root = dir.path();
  void write(const std::string& rel) const { ASSERT_TRUE(test::write_text(root + rel, "x")) << rel; }
};

// Collects reports until every wanted path came or the deadline passed.
std::set<std::string> collect(FolderWatch& w, const std::set<std::string>& wanted, uint32_t ms = 20000) {
  std::set<std::string> got;
  bool failed = false;
  test::wait_for([&] { return failed || std::includes(got.begin(), got.end(), wanted.begin(), wanted.end()); }, ms,
                 [&] {
                   std::vector<std::string> paths;
                   failed = w.wait(200, &paths) == FolderWatch::Wait::kFailed;
                   got.insert(paths.begin(), paths.end());
                 });
  return got;
}

// Files written, moved in, and inside folders made (or moved in) after the watch began are
// reported, whatever their depth; hidden names are not.
TEST(FolderWatch, ReportsFilesAnywhereInTheTreeButHiddenOnes) {
  Tree t;
  fs::create_directories(t.root + "old/deeper");
  FolderWatch w;
  std::string why;
  ASSERT_TRUE(w.open(t.root, 100, &why)) << why;
  EXPECT_EQ(w.folders(), 3u);
  t.write("a.mp4");
  t.write("old/deeper/b.mp4");
  t.write(".hidden.mp4");
  fs::create_directories(t.root + "new/sub");
  t.write("new/sub/c.mp4");
  const fs::path outside = fs::path(t.root).parent_path().string() + "-outside";
  fs::create_directories(outside / "moved");
  std::ofstream(outside / "moved" / "d.mp4") << "d";
  fs::rename(outside / "moved", t.root + "moved");
  fs::remove_all(outside);
  const std::set<std::string> wanted = {t.root + "a.mp4", t.root + "old/deeper/b.mp4", t.root + "new/sub/c.mp4",
                                        t.root + "moved/d.mp4"};
  const std::set<std::string> got = collect(w, wanted);
  for (const std::string& p : wanted) EXPECT_TRUE(got.contains(p)) << p;
  EXPECT_FALSE(got.contains(t.root + ".hidden.mp4"));
  EXPECT_EQ(w.folders(), 6u);
}

// The server opens the watch on a thread that ends before the watcher thread waits on it.
TEST(FolderWatch, AWatchOpenedOnAThreadThatEndedKeepsReporting) {
  Tree t;
  FolderWatch w;
  bool opened = false;
  std::string why;
  std::thread([&] { opened = w.open(t.root, 10, &why); }).join();
  ASSERT_TRUE(opened) << why;
  t.write("a.mp4");
  const std::set<std::string> got = collect(w, {t.root + "a.mp4"});
  EXPECT_TRUE(got.contains(t.root + "a.mp4"));
}

TEST(FolderWatch, WakeEndsAWaitFromAnotherThread) {
  Tree t;
  FolderWatch w;
  std::string why;
  ASSERT_TRUE(w.open(t.root, 10, &why)) << why;
  std::thread waker([&] {
    sleep_ms(100);
    w.wake();
  });
  std::vector<std::string> paths;
  EXPECT_EQ(w.wait(60000, &paths), FolderWatch::Wait::kWoken);
  waker.join();
}

// Beyond the cap a folder goes unwatched, and the watch says a report may be lost.
TEST(FolderWatch, FoldersBeyondTheCapAskForALookAtTheWholeTree) {
  Tree t;
  FolderWatch w;
  std::string why;
  ASSERT_TRUE(w.open(t.root, 2, &why)) << why;
  fs::create_directories(t.root + "one");
  fs::create_directories(t.root + "two");
  bool overflow = false;
  test::wait_for([&] { return overflow; }, 20000, [&] {
    std::vector<std::string> paths;
    overflow = w.wait(200, &paths) == FolderWatch::Wait::kOverflow;
  });
  EXPECT_TRUE(overflow);
  EXPECT_EQ(w.folders(), 2u);
}

TEST(FolderWatch, AMissingFolderCannotBeWatched) {
  FolderWatch w;
  std::string why;
  EXPECT_FALSE(w.open("/nonexistent-wexa-folder/", 10, &why));
  EXPECT_NE(why.find("/nonexistent-wexa-folder/"), std::string::npos) << why;
  std::vector<std::string> paths;
  EXPECT_EQ(w.wait(10, &paths), FolderWatch::Wait::kFailed);
}

}  // namespace
}  // namespace wexa
