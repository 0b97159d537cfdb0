/*
 * Tests Config, which keeps the program folder's Wexa.cfg: a 52-byte settings header, the
 * NUL-ended media folder, then one record per job made of two NUL-ended paths and a fixed tail.
 * Each test gets its own temporary program folder and ProcessState. Config is built on that state,
 * load() runs first, and jobs are read or saved while global_lock is held. The cases cover first
 * start, record layout, truncated, damaged and oversized files, an unwritable folder, prefix
 * removal and the peer id check digits. A last test forks config_saver, kills it mid-save and
 * requires every file left behind to load whole.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/bytes.h"
#include "server/peer_id.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

using test::read_bytes;
using test::write_bytes;

// Turns the 20 id bytes into a string so comparisons print readable text.
std::string id_text(const PeerId& id) { return std::string(id.begin(), id.end()); }

// A private program folder and process state per test.
class ConfigTest : public ::testing::Test {
 protected:
  // file() and the expected Media/ folder are built by appending straight to dir_, so dir_ must
  // already end in a separator.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ps_.program_folder = dir_;
  }

  std::string file() const { return dir_ + "Wexa.cfg"; }

  // Loads the folder's file into a fresh state, as a restart would.
  std::vector<Job> reload(ProcessState* fresh) {
    fresh->program_folder = dir_;
    Config c(*fresh);
    c.load();
    Lock l(fresh->global_lock);
    return c.jobs();
  }

  // The hash is the SHA-1 of the content path, the same rule config_saver uses, so any job's hash
  // can be rechecked from its path alone.
  static Job make_job(std::string path, uint8_t kind = to_byte(TaskCategory::kPublished)) {
    Job j;
    j.content_path = std::move(path);
    j.second_path = "";
    j.hash = sha1(j.content_path.data(), j.content_path.size());
    j.created = 1700000000;
    j.upload_limit = 50;
    j.connection_limit = 8;
    j.source_limit = 5;
    j.run_state = 1;
    j.kind = kind;
    j.flags = 2;
    return j;
  }

  test::TempDir tmp_{"config"};
  std::string dir_;
  ProcessState ps_;
};

// On an empty folder load() returns created and writes only the header, "<folder>Media/" and its
// NUL. The id is "WEXA0000" plus 12 upper-case hex digits, the first four being the check value.
// index_addr is stored little-endian at 20, and the defaults 50, 8, 5, 10 sit at 24 to 27. Port
// 8032 and 16 are little-endian at 28 and 30, and bytes 32 to 51 are zero. No ".tmp" file may
// remain.
TEST_F(ConfigTest, FirstStartWritesDefaults) {
  ps_.index_addr = 0x0100007F;  // the address known at that moment goes into the header
  Config c(ps_);
  EXPECT_EQ(c.load(), ConfigLoad::created);

  const std::string media = dir_ + "Media/";
  const auto data = read_bytes(file());
  ASSERT_EQ(data.size(), 52 + media.size() + 1);
  const std::string id(data.begin(), data.begin() + 20);
  EXPECT_EQ(id.substr(0, 8), "WEXA0000");
  for (size_t i = 8; i < 20; ++i) EXPECT_TRUE(std::isxdigit(id[i]) && !std::islower(id[i])) << id;
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", peer_id_check_value(ps_.settings.peer_id()));
  EXPECT_EQ(id.substr(8, 4), digits);
  EXPECT_EQ(load_le32(&data[20]), 0x0100007Fu);
  EXPECT_EQ(data[24], 50);
  EXPECT_EQ(data[25], 8);
  EXPECT_EQ(data[26], 5);
  EXPECT_EQ(data[27], 10);
  EXPECT_EQ(load_le16(&data[28]), 8032);
  EXPECT_EQ(load_le16(&data[30]), 16);
  for (size_t i = 32; i < 52; ++i) EXPECT_EQ(data[i], 0);
  EXPECT_EQ(std::string(data.begin() + 52, data.end() - 1), media);
  EXPECT_EQ(data.back(), 0);
  EXPECT_EQ(ps_.media_folder(), media);
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

// A save with no jobs is exactly the 52 bytes from settings.encode, the media folder and one zero.
// The header therefore reflects the settings at save time, including the changed port.
TEST_F(ConfigTest, EmptySaveIsHeaderMediaFolderAndOneZero) {
  Config c(ps_);
  c.load();
  ps_.set_media_folder("/srv/media/");
  ps_.settings.http_port = 9000;
  {
    Lock l(ps_.global_lock);
    ASSERT_TRUE(c.save());
  }
  std::vector<uint8_t> want(52);
  ps_.settings.encode(want.data());
  for (char ch : std::string("/srv/media/")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0);
  EXPECT_EQ(read_bytes(file()), want);
}

// record_task builds the first path from folder and file_name and keeps store_path as the second
// path. record_job adds a job as given.
TEST_F(ConfigTest, JobRecordLayoutAndRoundTrip) {
  Config c(ps_);
  c.load();
  TaskDescription t;
  t.folder = "/m/films";  // a separator is added
  t.file_name = "a.mp4";
  t.store_path = "/m/films/a.mp4.!mv";
  t.hash.fill(0xAB);
  t.upload_limit = 7;
  t.connection_limit = 9;
  t.source_limit = 3;
  t.run_state = 2;
  t.kind = to_byte(TaskCategory::kFromTorrent);
  t.flags = 3;
  const long before = static_cast<long>(time(nullptr));
  ASSERT_TRUE(c.record_task(t));
  ASSERT_TRUE(c.record_job(make_job("/m/b.mp4", to_byte(TaskCategory::kFromHash))));
  {
    Lock l(ps_.global_lock);
    ASSERT_TRUE(c.save());
  }

  const auto data = read_bytes(file());
  const size_t rec = 52 + ps_.media_folder().size() + 1;
  const std::string p1 = "/m/films/a.mp4", p2 = "/m/films/a.mp4.!mv";
  // Two records: 14 + 1 + 18 + 1 + 30 for the task, then 8 + 1 for "/m/b.mp4", 1 for the empty
  // second path and 30 for the job.
  ASSERT_EQ(data.size(), rec + p1.size() + 1 + p2.size() + 1 + 30 + 9 + 1 + 30);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[rec])), p1);
  const size_t tail = rec + p1.size() + 1 + p2.size() + 1;
  // The 30-byte tail holds the 20-byte hash, a 4-byte little-endian creation time at 20, then one
  // byte each for upload, connection and source limits, run state, kind and flags.
  EXPECT_EQ(data[tail], 0xAB);
  EXPECT_EQ(data[tail + 19], 0xAB);
  const uint32_t created = load_le32(&data[tail + 20]);
  // Stamped while the record was made: between the clock readings around it, however slow.
  EXPECT_GE(static_cast<long>(created), before);
  EXPECT_LE(static_cast<long>(created), static_cast<long>(time(nullptr)));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + tail + 24, data.begin() + tail + 30),
            (std::vector<uint8_t>{7, 9, 3, 2, 2, 3}));

  // A fresh load returns jobs in recording order, with both paths, time, kind and hash intact, and
  // keeps the stored peer id.
  ProcessState fresh;
  auto jobs = reload(&fresh);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].content_path, p1);
  EXPECT_EQ(jobs[0].second_path, p2);
  EXPECT_EQ(jobs[0].created, created);
  EXPECT_EQ(jobs[1].content_path, "/m/b.mp4");
  EXPECT_EQ(jobs[1].second_path, "");
  EXPECT_EQ(jobs[1].kind, to_byte(TaskCategory::kFromHash));
  EXPECT_EQ(jobs[1].hash, make_job("/m/b.mp4").hash);
  EXPECT_EQ(fresh.settings.peer_id(), ps_.settings.peer_id());
}

// Cutting the last byte leaves the second record shorter than its tail, so loading stops there and
// keeps only the first job.
TEST_F(ConfigTest, TruncatedLastRecordEndsTheWalk) {
  Config c(ps_);
  c.load();
  c.record_job(make_job("/m/one.mp4"));
  c.record_job(make_job("/m/two.mp4"));
  c.save();
  auto data = read_bytes(file());
  data.resize(data.size() - 1);  // the second record loses one tail byte
  write_bytes(file(), data);
  ProcessState fresh;
  auto jobs = reload(&fresh);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].content_path, "/m/one.mp4");
}

// An id not starting with "WEXA" gets "0000" written over positions 4 to 7 on load. The rest is
// kept without recomputing, including "F00D" where check digits would go.
TEST_F(ConfigTest, StoredPeerIdGetsZeroDigitsAtFourToSeven) {
  Config c(ps_);
  c.load();
  auto data = read_bytes(file());
  const std::string stored = "ab3z9876F00D12345678";  // not "WEXA": after a log-in
  std::copy(stored.begin(), stored.end(), data.begin());
  write_bytes(file(), data);
  ProcessState fresh;
  reload(&fresh);
  EXPECT_EQ(id_text(fresh.settings.peer_id()), "ab3z0000F00D12345678");
}

// Files too short for the header (51 and 0 bytes) and files at kConfigSizeLimit all count as
// damaged. load() reports this on stdout, moves the old bytes unchanged to Wexa.cfg.damaged and
// writes fresh defaults.
TEST_F(ConfigTest, DamagedFilesAreKeptAndReplacedByDefaults) {
  struct Case {
    const char* name;
    size_t size;
  };
  for (const Case& k : {Case{"51 bytes", 51}, Case{"at the size limit", kConfigSizeLimit},
                        Case{"empty", 0}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> old(k.size, 'Q');
    write_bytes(file(), old);
    // Removing the previous case's copy makes each case prove its own move.
    fs::remove(file() + ".damaged");
    ProcessState fresh;
    fresh.program_folder = dir_;
    Config c(fresh);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.load(), ConfigLoad::damaged);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    EXPECT_NE(out.find("Wexa.cfg.damaged"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(file() + ".damaged"), old);
    const auto now = read_bytes(file());
    EXPECT_EQ(now.size(), 52 + (dir_ + "Media/").size() + 1);
    EXPECT_EQ(std::string(now.begin(), now.begin() + 8), "WEXA0000");
  }
}

TEST_F(ConfigTest, SizeLimitRefusesTheJobThatWouldReachIt) {
  Config c(ps_);
  c.load();
  // One job that brings the image to one byte below the limit.
  const size_t room = kConfigSizeLimit - 1 - c.image_size() - (1 + 1 + kJobTailSize);
  // The path "/" plus room - 1 letters is exactly room bytes, so the image lands on
  // kConfigSizeLimit - 1.
  ASSERT_TRUE(c.record_job(make_job("/" + std::string(room - 1, 'x'))));
  EXPECT_EQ(c.image_size(), kConfigSizeLimit - 1);

  testing::internal::CaptureStdout();
  // Any further job would reach the limit, so even the two-byte "/y" is refused and named on
  // stdout.
  EXPECT_FALSE(c.record_job(make_job("/y")));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cannot record /y"), std::string::npos) << out;

  ASSERT_TRUE(c.save());
  EXPECT_EQ(fs::file_size(file()), kConfigSizeLimit - 1);
  ProcessState fresh;
  EXPECT_EQ(reload(&fresh).size(), 1u);  // still loads with its job

  // A media folder change that pushes the image over is not written either.
  ps_.set_media_folder(ps_.media_folder() + "more/");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.save());
  testing::internal::GetCapturedStdout();
  // The failed save leaves the earlier file in place at its old size.
  EXPECT_EQ(fs::file_size(file()), kConfigSizeLimit - 1);
}

// A program folder that cannot be used makes load() return in_memory and print exactly one line
// with the system's error text. The defaults still fill the settings in memory.
TEST_F(ConfigTest, UnwritableFolderRunsInMemoryWithOneLine) {
  // A program folder below a plain file can never be written, even by root.
  write_bytes(dir_ + "plain", {1});
  ps_.program_folder = dir_ + "plain/";
  Config c(ps_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.load(), ConfigLoad::in_memory);
  // With &&, either a refused record or a failed save satisfies the check, since nothing may reach
  // the disk.
  EXPECT_FALSE(c.record_job(make_job("/m/a.mp4")) && c.save());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("nothing will be saved"), std::string::npos) << out;
  EXPECT_NE(out.find("Not a directory"), std::string::npos) << out;
  EXPECT_EQ(id_text(ps_.settings.peer_id()).substr(0, 8), "WEXA0000");
  EXPECT_EQ(ps_.settings.http_port.load(), 8032);
}

// remove_by_prefix compares raw bytes of content_path against the prefix. An empty prefix removes
// every job, a full path removes just that job, and kept jobs stay in their original order.
TEST_F(ConfigTest, RemoveByPrefix) {
  Config c(ps_);
  c.load();
  const std::vector<std::string> paths = {"/m/a/x.mp4", "/m/ab/z.mp4", "/m/a/sub/y.mp4",
                                          "/m/b/w.mp4"};
  struct Case {
    std::string prefix;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"/m/a/", {"/m/ab/z.mp4", "/m/b/w.mp4"}},  // the folder and its subfolders
      {"/m/a", {"/m/b/w.mp4"}},                  // byte-wise: the sibling "/m/ab/" goes too
      {"/m/a/x.mp4", {"/m/ab/z.mp4", "/m/a/sub/y.mp4", "/m/b/w.mp4"}},
      {"/n/", paths},
      {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    {
      Lock l(ps_.global_lock);
      // Jobs are cleared under the lock so each case starts from the same four.
      c.jobs().clear();
    }
    for (const auto& p : paths) ASSERT_TRUE(c.record_job(make_job(p)));
    ASSERT_TRUE(c.remove_by_prefix(k.prefix));
    std::vector<std::string> kept;
    for (const Job& j : c.jobs()) kept.push_back(j.content_path);
    EXPECT_EQ(kept, k.kept);
  }

  // Another thread holds the global lock: nothing is removed and the caller is told.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    Lock l(ps_.global_lock);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const size_t before = c.jobs().size();
  // The holder lets go only after release is set, which happens after this call. remove_by_prefix
  // must therefore give up on the busy lock rather than wait, or the test would hang.
  EXPECT_FALSE(c.remove_by_prefix(""));
  EXPECT_EQ(c.jobs().size(), before);
  release = true;
  holder.join();
}

// parse_hex reads positions first to last, inclusive, as upper-case hex. It returns 0 for a
// lower-case or non-hex digit, for first past last, or for a range reaching the string's NUL.
// Eight digits reach 0xFFFFFFFF.
TEST(PeerId, ParseHex) {
  struct Case {
    const char* s;
    size_t first, last;
    uint32_t want;
  };
  const Case cases[] = {
      {"1A", 0, 1, 0x1A},          {"xxFF00xx", 2, 5, 0xFF00},   {"09AF", 0, 3, 0x09AF},
      {"0a", 0, 1, 0},             {"1G", 0, 1, 0},              {"12", 1, 0, 0},
      {"12", 0, 2, 0},             {"7", 0, 0, 7},               {"FFFFFFFF", 0, 7, 0xFFFFFFFF},
  };
  for (const Case& k : cases)
    EXPECT_EQ(parse_hex(k.s, k.first, k.last), k.want) << k.s << " " << k.first << ".." << k.last;
}

// A second, separate rendering of the four MD5 steps, to check the first against.
uint16_t reference_check(uint32_t x) {
  auto rol = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  const uint32_t b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476;
  const uint32_t f[4] = {(b & c) | (~b & d), (b & d) | (c & ~d), b ^ c ^ d, c ^ (b | ~d)};
  const uint32_t t[4] = {0xD76AA478, 0xF61E2562, 0xFFFA3942, 0xF4292244};
  const int s[4] = {7, 5, 4, 6};
  uint32_t a = 0x67452301;
  for (int i = 0; i < 4; ++i) a = b + rol(a + f[i] + x + t[i], s[i]);
  return static_cast<uint16_t>(a ^ (a >> 16));
}

// set_check_digits takes the last eight characters as the hex word x and writes its check value as
// four upper-case hex digits over positions 8 to 11. Lower case there parses as 0, giving the same
// digits as all zeros.
TEST(PeerId, CheckDigits) {
  // Worked values, computed by hand-checked steps outside this code base.
  struct Case {
    const char* id;
    const char* want;  // the id after set_check_digits
  };
  const Case cases[] = {
      {"WEXA0000????00000000", "WEXA000075B200000000"},
      {"WEXA0000????1234ABCD", "WEXA00008E801234ABCD"},
      {"WEXA0000????FFFFFFFF", "WEXA0000F2B3FFFFFFFF"},
      {"WEXA0000????0000000a", "WEXA000075B20000000a"},  // lower case counts as x = 0
  };
  for (const Case& k : cases) {
    PeerId id;
    std::copy_n(k.id, 20, id.begin());
    set_check_digits(&id);
    EXPECT_EQ(id_text(id), k.want);
  }
  std::mt19937 rng(12345);
  // A thousand seeded random words, written as eight upper-case hex digits, must give the same
  // check value as reference_check.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t x = rng();
    char text[21];
    std::snprintf(text, sizeof text, "WEXA00000000%08X", x);
    PeerId id;
    std::copy_n(text, 20, id.begin());
    EXPECT_EQ(peer_id_check_value(id), reference_check(x)) << text;
  }
}

// A generated id is "WEXA0000" plus upper-case hex, and its check digits are already right, so
// set_check_digits leaves it unchanged.
TEST(PeerId, GeneratedIdsHaveTheirLayout) {
  const PeerId a = generate_peer_id();
  const std::string t = id_text(a);
  EXPECT_EQ(t.substr(0, 8), "WEXA0000");
  for (size_t i = 8; i < 20; ++i) EXPECT_TRUE(std::isdigit(t[i]) || (t[i] >= 'A' && t[i] <= 'F')) << t;
  PeerId check = a;
  set_check_digits(&check);
  EXPECT_EQ(check, a);
}

}  // namespace
}  // namespace wexa

namespace wexa {
namespace {

// Kills a process that saves in a loop at random moments: every file left behind must load
// whole, with every job it was written with.
TEST_F(ConfigTest, SurvivesKillDuringSave) {
  // Seeded from random_device, so each run kills the saver at different moments.
  std::mt19937 rng(std::random_device{}());
  int checked = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child runs the saver on this folder with a base of 300 jobs. If exec fails, it exits
      // with 127, which fails the WIFSIGNALED check below.
      execl(WEXA_CONFIG_SAVER, WEXA_CONFIG_SAVER, dir_.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits a random 5 to 44 milliseconds before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    // On a loaded machine the saver may not have begun by then: the first kill waits for its
    // first file, so that some round always has one to check.
    if (round == 0) {
      EXPECT_TRUE(test::wait_for([&] { return fs::exists(file()); }));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    if (!fs::exists(file())) continue;  // killed before its first save

    ProcessState fresh;
    fresh.program_folder = dir_;
    Config c(fresh);
    // Every file left behind must load as a whole one, never as damaged.
    ASSERT_EQ(c.load(), ConfigLoad::loaded) << "round " << round;
    // The defaults written by the saver's own first load hold no jobs.
    const std::string media = fresh.media_folder();
    size_t n = 0;
    // Otherwise the media folder names the job count saved with it. The count is read after the
    // nine characters of "/media/n=", and stoul stops at the trailing '/'.
    if (media != dir_ + "Media/") {
      ASSERT_EQ(media.rfind("/media/n=", 0), 0u) << media;
      n = std::stoul(media.substr(9));
    }
    Lock l(fresh.global_lock);
    ASSERT_EQ(c.jobs().size(), n) << "round " << round;
    for (const Job& j : c.jobs())
      ASSERT_EQ(j.hash, sha1(j.content_path.data(), j.content_path.size())) << j.content_path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  // No load in any round may have judged a file damaged.
  EXPECT_FALSE(fs::exists(file() + ".damaged"));
}

}  // namespace
}  // namespace wexa
