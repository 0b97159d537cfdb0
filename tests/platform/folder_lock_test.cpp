// The program-folder lock: one holder at a time, let go on release and at the holder's end,
// the holder named in a refusal.
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.h"

namespace wexa {
namespace {

TEST(FolderLock, OneHolderAtATimeUntilReleaseOrExit) {
  const test::TempDir folder("lock");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());

  FolderLock a, b;
  std::string why;
  ASSERT_EQ(a.acquire(dir, &why), FolderLock::Result::kHeld) << why;
  EXPECT_EQ(b.acquire(dir, &why), FolderLock::Result::kTaken);
  EXPECT_NE(why.find("process " + std::to_string(getpid())), std::string::npos) << why;
  a.release();
  EXPECT_EQ(b.acquire(dir, &why), FolderLock::Result::kHeld) << why;
  b.release();

  // A child that holds the lock and dies without a word leaves it free.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    FolderLock c;
    std::string w;
    const char ok = c.acquire(dir, &w) == FolderLock::Result::kHeld ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(a.acquire(dir, &why), FolderLock::Result::kTaken);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(a.acquire(dir, &why), FolderLock::Result::kHeld) << why;
  close(ready[0]);
  close(ready[1]);

  FolderLock none;
  EXPECT_EQ(none.acquire(dir + "missing/", &why), FolderLock::Result::kNoLock);
  EXPECT_NE(why.find("missing/"), std::string::npos) << why;
  a.release();
}

}  // namespace
}  // namespace wexa
