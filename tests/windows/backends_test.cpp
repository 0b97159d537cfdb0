// The Windows back-ends against the real system objects they stand on (run under Wine in CI):
// digests through CNG, the registry, files with 64-bit offsets, the folder lock, the named
// mutex and window messages, and the service manager's answers for a missing service. The
// socket waiter, locks and events run the shared suites (tests/platform).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/digest.h"
#include "common/netaddr.h"
#include "content/data_file.h"
#include "content/file_ops.h"
#include "nat/firewall.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "platform/ticks.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, '/'-separated and ending in '/'.
class TempFolder : public ::testing::Test {
 protected:
  // The test's name and the tick count keep the folders of different tests and runs apart; a
  // leftover folder of the same name is cleared first, and generic_string gives '/' separators on
  // Windows.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path p = fs::temp_directory_path() / (std::string("wexa-win-") + info->name() + "-" +
                                              std::to_string(tick_count()));
    fs::remove_all(p);
    fs::create_directories(p);
    dir_ = p.generic_string() + "/";
  }
  // The error_code form keeps a folder that cannot be removed from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// The expected digests are those of "abc" and of the empty message.
TEST(Digest, KnownVectorsThroughTheSystemProvider) {
  EXPECT_EQ(hex_upper(sha1("abc", 3).data(), 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(hex_upper(sha1("", 0).data(), 20), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(hex_upper(md5("abc").data(), 16), "900150983CD24FB0D6963F7D28E17F72");
  // Incremental in uneven parts, and finish() starts the next message.
  std::string text(100000, 'a');
  // Parts of 1, 65535 and 34464 bytes (100000 - 65536) put one boundary after the first byte and
  // one at 64 KiB.
  Sha1 s;
  s.update(text.data(), 1);
  s.update(text.data() + 1, 65535);
  s.update(text.data() + 65536, text.size() - 65536);
  EXPECT_EQ(s.finish(), sha1(text.data(), text.size()));
  // A second finish() with no update in between must equal the digest of no bytes, so finish()
  // leaves the state empty.
  EXPECT_EQ(s.finish(), sha1("", 0));
}

TEST(Registry, RoundTripInTheSystemRegistry) {
  Registry r;
  // The tick count in the key name keeps a key left by an earlier run from answering.
  const std::string key = "Software\\WexaTest\\Run" + std::to_string(tick_count());
  constexpr RegistryRoot kCu = RegistryRoot::kCurrentUser;
  EXPECT_EQ(r.open_key(kCu, key), RegistryError::kNotFound);
  std::string v;
  EXPECT_EQ(r.read_string(kCu, key, "Path", &v), RegistryError::kNotFound);
  // The value holds non-ASCII UTF-8 bytes, which must come back byte for byte.
  ASSERT_EQ(r.write_string(kCu, key, "Path", "C:/Media/\xe5\xaa\x92\xe4\xbd\x93/"), RegistryError::kOk);
  ASSERT_EQ(r.write_string(kCu, key, "Empty", ""), RegistryError::kOk);
  // Names compare without regard to letter case; the text comes back as UTF-8.
  ASSERT_EQ(r.read_string(kCu, key, "PATH", &v), RegistryError::kOk);
  EXPECT_EQ(v, "C:/Media/\xe5\xaa\x92\xe4\xbd\x93/");
  ASSERT_EQ(r.read_string(kCu, key, "Empty", &v), RegistryError::kOk);
  EXPECT_EQ(v, "");
  RegistryValues all;
  ASSERT_EQ(r.list_values(kCu, key, &all), RegistryError::kOk);
  EXPECT_EQ(all.size(), 2u);
  // A value with an embedded zero byte is refused as kInvalidName; the length form of std::string
  // keeps the zero.
  EXPECT_EQ(r.write_string(kCu, key, "Bad", std::string("a\0b", 3)), RegistryError::kInvalidName);
  // The doubled backslash leaves an empty level in the path, which is refused rather than looked
  // up.
  EXPECT_EQ(r.open_key(kCu, "Software\\\\Empty level"), RegistryError::kInvalidName);

  ASSERT_EQ(r.create_key(kCu, key + "\\Child"), RegistryError::kOk);
  // A key with a subkey is not deleted, so Child goes before its parent further down.
  EXPECT_EQ(r.delete_key(kCu, key), RegistryError::kHasSubkeys);
  // The lower-case name deletes "Path", as value names ignore letter case.
  EXPECT_EQ(r.delete_value(kCu, key, "path"), RegistryError::kOk);
  EXPECT_EQ(r.read_string(kCu, key, "Path", &v), RegistryError::kNotFound);
  EXPECT_EQ(r.delete_key(kCu, key + "\\Child"), RegistryError::kOk);
  EXPECT_EQ(r.delete_key(kCu, key), RegistryError::kOk);
  EXPECT_EQ(r.open_key(kCu, key), RegistryError::kNotFound);
}

using Files = TempFolder;

// replace_file goes through the .new file and must leave none behind; the second call replaces a
// file that already exists.
TEST_F(Files, ReplaceReadPrefixAndCreateChecks) {
  const std::string path = dir_ + "Wexa.cfg";
  std::string why;
  std::vector<uint8_t> got;
  EXPECT_EQ(read_file_prefix(path, 100, &got, &why), ReadStatus::missing);
  ASSERT_TRUE(replace_file(path, path + ".new", "first", 5, &why)) << why;
  ASSERT_TRUE(replace_file(path, path + ".new", "second!", 7, &why)) << why;
  ASSERT_EQ(read_file_prefix(path, 100, &got, &why), ReadStatus::ok);
  EXPECT_EQ(std::string(got.begin(), got.end()), "second!");
  // A limit below the file's size reads just that many bytes.
  ASSERT_EQ(read_file_prefix(path, 3, &got, &why), ReadStatus::ok);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(fs::exists(path + ".new"));
  // can_create_file probes and removes its probe; in a missing folder it fails and says why.
  EXPECT_TRUE(can_create_file(dir_ + "probe", &why)) << why;
  EXPECT_FALSE(fs::exists(dir_ + "probe"));
  EXPECT_FALSE(can_create_file(dir_ + "no/such/folder/probe", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(make_folder(dir_ + "sub"));
  EXPECT_TRUE(make_folder(dir_ + "sub"));
}

// Offsets past 4 GiB reach the file: the content of a large task is addressed by 64 bits.
TEST_F(Files, PositionedIoPastFourGigabytes) {
  const std::string path = dir_ + "big.bin";
  int h = files::open_read_write(path, true);
  ASSERT_GE(h, 0);
  // far is 2^32 + 12345 = 4294979641, past anything a 32-bit offset reaches.
  const uint64_t far = (uint64_t{1} << 32) + 12345;
  const uint8_t data[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(files::write_at(h, far, data, sizeof data), sizeof data);
  // A write near the start checks that small offsets still work once the far write has grown the
  // file.
  EXPECT_EQ(files::write_at(h, 7, data, 2), 2u);
  uint8_t back[5] = {};
  EXPECT_EQ(files::read_at(h, far, back, sizeof back), sizeof back);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
  EXPECT_EQ(files::read_at(h, far + 5, back, 1), 0u);  // past the end
  files::close_file(h);
  // The size is far + 5 = 4294979646, the end of the far write.
  EXPECT_EQ(files::size_of(path), static_cast<int64_t>(far + 5));
  EXPECT_TRUE(files::remove(path));
  EXPECT_TRUE(files::remove(path));  // absent counts as gone
}

// media/ is not made by the test, so the write must create it; the data lives under the partial
// name until finish() renames it.
TEST_F(Files, DataFileFinishesOverAnOpenSpan) {
  const std::string path = dir_ + "media/clip.wmv";
  DataFile f(path, 10);
  const uint8_t bytes[] = "0123456789";
  ASSERT_EQ(f.write(0, bytes, 10), 10);
  EXPECT_TRUE(fs::exists(path + kPartialSuffix));
  FileSpan span;
  // The span holds the file open, as a send would, across the rename.
  ASSERT_TRUE(f.span(2, 4, &span));
  // The rename must succeed while a send still holds the file open.
  EXPECT_EQ(f.finish(), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + kPartialSuffix));
  uint8_t out[4] = {};
  // Reading through the span's descriptor after the rename gets bytes 2 to 5 of the data.
  EXPECT_EQ(files::read_at(span.file->fd(), span.offset, out, span.length), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "2345");
  uint8_t all[10] = {};
  EXPECT_EQ(f.read(0, all, 10), 10);
}

using Locks = TempFolder;

TEST_F(Locks, FolderLockRefusesASecondHolderAndNamesTheFirst) {
  FolderLock a, b;
  std::string why;
  // The second holder gets kTaken with a message naming the first (it contains "holds"); after
  // release it gets the lock, and a missing folder gives kNoLock.
  ASSERT_EQ(a.acquire(dir_, &why), FolderLock::Result::kHeld) << why;
  EXPECT_EQ(b.acquire(dir_, &why), FolderLock::Result::kTaken);
  EXPECT_NE(why.find("holds"), std::string::npos) << why;
  a.release();
  EXPECT_EQ(b.acquire(dir_, &why), FolderLock::Result::kHeld) << why;
  EXPECT_EQ(FolderLock().acquire(dir_ + "missing/", &why), FolderLock::Result::kNoLock);
}

TEST(Instance, NamedMutexAndWindowMessages) {
  const std::string name = "WexaTestInstance" + std::to_string(tick_count());
  InstanceLock a, b;
  // instance_lock_held only looks at the named mutex: false before acquire and after release, true
  // while a holds it.
  EXPECT_FALSE(instance_lock_held(name));
  ASSERT_TRUE(a.acquire(name));
  EXPECT_TRUE(instance_lock_held(name));
  EXPECT_FALSE(b.acquire(name));
  a.release();
  EXPECT_FALSE(instance_lock_held(name));

  std::atomic<int> activated{0}, destroyed{0};
  WindowListener l;
  std::string why;
  ASSERT_TRUE(l.start(name, [&](WindowMessage m) {
    (m == WindowMessage::kActivate ? activated : destroyed)++;
  }, &why)) << why;
  EXPECT_TRUE(find_window(name));
  EXPECT_TRUE(send_window_message(name, WindowMessage::kActivate));
  EXPECT_TRUE(send_window_message(name, WindowMessage::kDestroy));
  // The counts are read right after the sends with no wait, so each send is expected to return
  // after the handler has run.
  EXPECT_EQ(activated.load(), 1);
  EXPECT_EQ(destroyed.load(), 1);
  l.stop();
  // After stop the window is gone, and a send with a 500 ms limit fails.
  EXPECT_FALSE(find_window(name));
  EXPECT_FALSE(send_window_message(name, WindowMessage::kActivate, 500));
}

TEST(ServiceManager, MissingServiceAndBadNames) {
  ServiceManager m;
  ASSERT_EQ(m.open(), ServiceError::kOk);
  const std::string name = "WexaTestMissing" + std::to_string(tick_count());
  ServiceStatus st;
  // Every operation on a missing name answers kNotFound; an empty name gives kInvalidName.
  EXPECT_EQ(m.exists(name), ServiceError::kNotFound);
  EXPECT_EQ(m.query(name, &st), ServiceError::kNotFound);
  EXPECT_EQ(m.start(name), ServiceError::kNotFound);
  EXPECT_EQ(m.remove(name), ServiceError::kNotFound);
  EXPECT_EQ(m.exists(""), ServiceError::kInvalidName);
  // A process not started by the service manager runs its service main in the foreground.
  bool ran = false;
  // Outside the service manager the dispatcher runs the callback in this process and returns true;
  // a control handler still registers with a nonzero handle.
  EXPECT_TRUE(run_service_dispatcher(name, [&] {
    ran = true;
    EXPECT_FALSE(started_by_service_manager());
    EXPECT_NE(register_control_handler(name, [](uint32_t) {}), 0u);
  }));
  EXPECT_TRUE(ran);
}

TEST(HostFacts, VersionProgramFolderAndAddresses) {
  OsVersion v = os_version();
  EXPECT_GE(v.major, 5);
  EXPECT_EQ(v.text.rfind("Windows ", 0), 0u) << v.text;
  std::string p = module_path();
  // module_path uses '/' separators and names the .exe; program_folder ends in '/' and is its
  // prefix.
  EXPECT_EQ(p.find('\\'), std::string::npos) << p;
  EXPECT_NE(p.find(".exe"), std::string::npos) << p;
  std::string folder = program_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(p.rfind(folder, 0), 0u);
  uint32_t a = 0;
  // Loopback text must resolve to the same value loopback_ipv4 gives, so both use one byte order.
  ASSERT_TRUE(resolve_ipv4("127.0.0.1", &a));
  EXPECT_EQ(a, loopback_ipv4());
  EXPECT_EQ(ipv4_text(local_ipv4()).empty(), false);
}

// The whole chain of the firewall's interfaces: the manager, policy, profile and application
// list answer, and the program ends up authorised (added, or already there and enabled).
TEST(Firewall, ExceptionThroughTheSystemFirewall) {
  const std::string image = module_path();
  ::testing::internal::CaptureStdout();
  FirewallStatus st = add_firewall_exception(image, "WEXA");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(st, 0) << out;
  EXPECT_EQ(out.find("CoCreateInstance failed"), std::string::npos) << out;
  EXPECT_NE(out.find(image), std::string::npos) << out;
}

}  // namespace
}  // namespace wexa
