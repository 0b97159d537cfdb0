// The manager's page logic as tables: directory records and the share list file, the media
// filter and the size forms, link forms and the export walk, forward checks, options and limit
// checks over the real registry stand-in, IP-rule editing over the gateway's file format,
// statistics file names and lines, on-line rows.
#include <gtest/gtest.h>

#include <clocale>

#include "common/link_hash.h"
#include "gateway/ip_rules.h"
#include "manager/core/ip_rule_list.h"
#include "manager/core/links.h"
#include "manager/core/media_format.h"
#include "manager/core/online.h"
#include "manager/core/options.h"
#include "manager/core/settings.h"
#include "manager/core/share_list.h"
#include "manager/core/statistics_view.h"
#include "manager/core/status_page.h"
#include "manager/core/text_file.h"
#include "tests/manager/manager_fixture.h"

namespace wexa::manager::test {
namespace {

using namespace std::string_literals;

// Forty hex digits, the hash length the link and forward checks take.
const char kHash40[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// --- directory records and the share list ---

TEST(ShareList, Lines) {
  // A valid line is files|number|folder|name|. Anything after the closing '|' of the name is
  // ignored, and a trailing \r is dropped. The prefix must match exactly, so "file" and "FILES"
  // fail; an out-of-range number still gives a valid line with 1 in that field.
  struct Case {
    std::string line;
    bool valid;
    DirectoryRecord record;
  };
  const Case cases[] = {
      {"files|0|/srv/media/|media|\r", true, {"media", "/srv/media/", 0}},
      {"files|1|/srv/a b/|a b|", true, {"a b", "/srv/a b/", 1}},
      {"files|0|/m/|m|extra|", true, {"m", "/m/", 0}},
      {"files|0|/m/|m|trailing text", true, {"m", "/m/", 0}},
      {"files|0|/m/|m", false, {}},  // the name is not followed by '|'
      {"file|0|/m/|m|", false, {}},
      {"files|0|/m/|", false, {}},
      {"FILES|0|/m/|m|", false, {}},
      {"", false, {}},
      {"files|9999999999999999|/m/|m|", true, {"m", "/m/", 1}},  // out of range: folder only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_share_line(c.line);
    ASSERT_EQ(r.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*r, c.record);
    }
  }
  // Writing produces the same form, ended by CRLF.
  EXPECT_EQ(share_line({"media", "/srv/media/", 0}), "files|0|/srv/media/|media|\r\n");
}

TEST(ShareList, FileIsCreatedReadAndRewritten) {
  TempDir dir("share");
  const std::string path = dir.path() + kShareListFile;
  // Loading a missing file yields no records and leaves an empty file behind.
  EXPECT_TRUE(load_share_list(path).empty());
  EXPECT_TRUE(std::filesystem::exists(path));  // created empty

  // Lines ended by \n alone, and a last line with no end, are read; invalid lines are skipped.
  // Saving rewrites every line with CRLF.
  write_text(path, "files|0|/a/|a|\r\nnot a line\r\nfiles|1|/b/|b|\nfile|0|/c/|c|\r\nfiles|0|/d/|d|");
  const std::vector<DirectoryRecord> expected = {{"a", "/a/", 0}, {"b", "/b/", 1}, {"d", "/d/", 0}};
  EXPECT_EQ(load_share_list(path), expected);
  ASSERT_TRUE(save_share_list(path, expected));
  EXPECT_EQ(read_text(path), "files|0|/a/|a|\r\nfiles|1|/b/|b|\r\nfiles|0|/d/|d|\r\n");
  EXPECT_EQ(load_share_list(path), expected);
}

TEST(ShareList, PublishAddsReplacesOrRefuses) {
  // The root folder is refused. Any other path gains a single trailing '/', and an empty path
  // stays empty; `folder_name` gives the last component with or without that '/'.
  EXPECT_STREQ(publish_path("/").refusal, "磁盘根目录不能发布");
  EXPECT_EQ(publish_path("/srv/media").path, "/srv/media/");
  EXPECT_EQ(publish_path("/srv/media/").path, "/srv/media/");
  EXPECT_EQ(publish_path("").path, "");
  EXPECT_EQ(folder_name("/srv/media/"), "media");
  EXPECT_EQ(folder_name("/srv/media"), "media");

  const std::vector<DirectoryRecord> records = {{"movies", "/m/movies/", 0}, {"music", "/data/music/", 1}};
  struct Case {
    std::string path;
    PublishPlan::Kind kind;
    size_t index;
  };
  // Paths are compared by whole components. A new folder that covers a record replaces it at that
  // record's index, a folder inside a record is refused with that record's index, and anything
  // else is added at `records.size()`, here 2. "/music/" and "/m/mov/" only share text with a
  // record, so both are added.
  const Case cases[] = {
      {"/m/", PublishPlan::kReplace, 0},           // covers /m/movies/
      {"/m/movies/", PublishPlan::kReplace, 0},    // the same folder again
      {"/m/movies/new/", PublishPlan::kRefuse, 0}, // inside a published folder
      {"/data/music/x/", PublishPlan::kRefuse, 1},
      {"/music/", PublishPlan::kAdd, 2},           // a substring of /data/music/, not a parent
      {"/m/mov/", PublishPlan::kAdd, 2},
      {"/other/", PublishPlan::kAdd, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PublishPlan p = plan_publish(records, c.path);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.index, c.index);
  }

  // Replacing keeps the record's place; other records the new folder covers go.
  std::vector<DirectoryRecord> r = {{"a", "/m/a/", 1}, {"x", "/x/", 0}, {"b", "/m/b/", 0}};
  // "/m/" covers "/m/a/" and "/m/b/": the first one's slot takes the new record and "/m/b/" is
  // removed, giving [m, x]. The return value is the new record's index, 0; the add below appends
  // and returns 2.
  PublishPlan p = plan_publish(r, "/m/");
  ASSERT_EQ(p.kind, PublishPlan::kReplace);
  EXPECT_EQ(apply_publish(&r, p, {"m", "/m/", 0}), 0u);
  const std::vector<DirectoryRecord> after = {{"m", "/m/", 0}, {"x", "/x/", 0}};
  EXPECT_EQ(r, after);
  p = plan_publish(r, "/y/");
  EXPECT_EQ(apply_publish(&r, p, {"y", "/y/", 1}), 2u);
  EXPECT_EQ(r.back(), (DirectoryRecord{"y", "/y/", 1}));
}

// --- media filter, size and speed texts, sorting ---

TEST(MediaFormat, FilterAtItsBoundaries) {
  struct Case {
    const char* name;
    uint64_t size;
    bool media;
  };
  // The size must be above 65537 bytes. The extension must be the last one, in all lower or all
  // upper case ("Avi" fails), and from a fixed set that lacks .mkv; sizes past 4 GiB also pass.
  const Case cases[] = {
      {"a.avi", 65537, false},          {"a.avi", 65538, true},
      {"a.AVI", 65538, true},           {"a.Avi", 65538, false},
      {"a.rmvb", 1 << 20, true},        {"a.mp4.txt", 1 << 20, false},
      {"noextension", 1 << 20, false},  {"a.3gp", 1 << 20, true},
      {"a.mkv", 1 << 20, false},        {"a.avi", 4ull << 30, true},
      {"a.avi", (4ull << 30) + 100, true},
  };
  for (const Case& c : cases) EXPECT_EQ(media_file(c.name, c.size), c.media) << c.name << " " << c.size;
  // The unpublished-files page reads only the low 32 bits of the size.
  EXPECT_FALSE(media_file_low32("a.avi", (4ull << 30) + 100));
  // Only the size modulo 2^32 is seen: 4 GiB + 100 looks like 100 bytes and fails, while 4 GiB +
  // 70000 looks like 70000 and passes.
  EXPECT_TRUE(media_file_low32("a.avi", (4ull << 30) + 70000));
}

TEST(MediaFormat, SizesAndSpeedsAtTheirSteps) {
  struct Case {
    uint64_t v;
    const char* b;
    const char* byte;
    const char* zijie;
    const char* speed;
  };
  // Each unit starts at a power of 1024. B, KB and MB are whole numbers, truncated, so 1048575 is
  // 1023 KB; GB has two decimals, so 5.5 GiB is 5.50 GB. Below 1024 the three byte forms differ
  // only in the unit word.
  const Case cases[] = {
      {0, "0 B", "0 BYTE", "0 字节", "0 B/s"},
      {1023, "1023 B", "1023 BYTE", "1023 字节", "1023 B/s"},
      {1024, "1 KB", "1 KB", "1 KB", "1 KB/s"},
      {1048575, "1023 KB", "1023 KB", "1023 KB", "1023 KB/s"},
      {1048576, "1 MB", "1 MB", "1 MB", "1 MB/s"},
      {1073741823, "1023 MB", "1023 MB", "1023 MB", "1023 MB/s"},
      {1073741824, "1.00 GB", "1.00 GB", "1.00 GB", "1.00 GB/s"},
      {5ull << 30 | 1ull << 29, "5.50 GB", "5.50 GB", "5.50 GB", "5.50 GB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_text(c.v, ByteForm::kB), c.b);
    EXPECT_EQ(size_text(c.v, ByteForm::kBYTE), c.byte);
    EXPECT_EQ(size_text(c.v, ByteForm::kZiJie), c.zijie);
    EXPECT_EQ(speed_text(c.v), c.speed);
  }
  // `kb_speed_text` always counts in KB and truncates: 1023 bytes give 0 and 5 MiB give 5120.
  // `peer_speed_text` switches from B/s to KB/s at 1024.
  EXPECT_EQ(kb_speed_text(1023), "0 KB/s");
  EXPECT_EQ(kb_speed_text(5u << 20), "5120 KB/s");
  EXPECT_EQ(peer_speed_text(1023), "1023 B/s");
  EXPECT_EQ(peer_speed_text(1024), "1 KB/s");
}

TEST(MediaFormat, ColumnSort) {
  // The C collation makes text cells compare in byte order, whatever the machine's locale.
  std::setlocale(LC_COLLATE, "C");
  EXPECT_LT(compare_cells("9", "10"), 0);        // numbers, not text
  EXPECT_GT(compare_cells("10.5", "10.25"), 0);
  EXPECT_LT(compare_cells("", "3"), 0);          // empty counts as a number
  // Cells of the dd/mm/yyyy form compare by year, then month, then day, so the 2006 date sorts
  // first despite its larger day and month.
  EXPECT_LT(compare_cells("31/12/2006", "01/01/2007"), 0);  // dates by year, month, day
  EXPECT_GT(compare_cells("02/03/2007", "01/03/2007"), 0);
  EXPECT_EQ(compare_cells("05/05/2007", "05/05/2007"), 0);
  EXPECT_LT(compare_cells("abc", "abd"), 0);
  // "10 KB" holds more than digits, so it is compared as text, and '1' comes before '9'.
  EXPECT_LT(compare_cells("10 KB", "9 KB"), 0);  // not only digits: text

  SortState s;
  // A click on a new column sorts it ascending; a second click on the same column reverses the
  // order.
  s.click(2);
  EXPECT_EQ(s.column, 2);
  EXPECT_TRUE(s.ascending);
  s.click(2);
  EXPECT_FALSE(s.ascending);
  s.click(3);
  EXPECT_TRUE(s.ascending);
}

// --- links and the export ---

TEST(Links, FormsAreByteExact) {
  const std::string h(kHash40);
  EXPECT_EQ(link_line(LinkForm::kHttp, "media.localhost", "8032", 1000, h, "clip.rmvb"),
            "http://media.localhost:8032/1000/" + h + "/clip.rmvb\r\n");
  // The URL forms carry the name percent-encoded (a blank or '&' would break the link); the
  // network's own form carries it as it is.
  EXPECT_EQ(link_line(LinkForm::kRtsp, "10.1.2.3", "80", 1000, h, "a b.mp3"),
            "rtsp://10.1.2.3:80/1000/" + h + "/a%20b.mp3\r\n");
  EXPECT_EQ(link_line(LinkForm::kHttp, "h", "8032", 1000, h, "Tom & Jerry #2?.mp4"),
            "http://h:8032/1000/" + h + "/Tom%20%26%20Jerry%20%232%3F.mp4\r\n");
  // The wexa form ignores host and port and separates its fields with '|'. The number is printed
  // unsigned, so 4000000000 stays as it is; `kNone` gives an empty line.
  EXPECT_EQ(link_line(LinkForm::kWexa, "", "", 1000, h, "a b&c.mp3"), "wexa://1000|" + h + "|a b&c.mp3|\r\n");
  EXPECT_EQ(link_line(LinkForm::kWexa, "ignored", "ignored", 1000, h, "clip.rmvb"),
            "wexa://1000|" + h + "|clip.rmvb|\r\n");
  EXPECT_EQ(link_line(LinkForm::kWexa, "", "", 4000000000u, h, "big.avi"),
            "wexa://4000000000|" + h + "|big.avi|\r\n");
  EXPECT_EQ(link_line(LinkForm::kNone, "h", "1", 1, h, "a.rm"), "");
}

TEST(Links, ServerOfTheLinks) {
  ServerIdentity id;
  id.kind = IdentityKind::kDomain;
  EXPECT_STREQ(link_server(id).refusal, "请先在选顶设置里填写网站域名地址，再进行文件导出.");
  id.web = "网站地址";
  // In domain mode an empty web value is refused, and so is this non-empty one.
  EXPECT_NE(link_server(id).refusal, nullptr);
  id.web = "media.localhost";
  id.port = "";
  LinkServer s = link_server(id);
  EXPECT_EQ(s.refusal, nullptr);
  EXPECT_EQ(s.host, "media.localhost");
  // An empty port falls back to 8032; in address mode the IP and the given port are used.
  EXPECT_EQ(s.port, "8032");
  id.kind = IdentityKind::kAddress;
  id.ip = "10.0.0.7";
  id.port = "81";
  s = link_server(id);
  EXPECT_EQ(s.host, "10.0.0.7");
  EXPECT_EQ(s.port, "81");
}

TEST(Links, ExportWalksTheSearchReply) {
  TaskHash t1{}, t2{};
  t1[0] = 1;
  t2[0] = 2;
  control::ReplyBuilder b(control::cmd::kReport, control::kReportBufferAll);
  // Only the last two fields of each record are checked below: the hash and the path.
  b.add(control::ReportRecord{1000, 0, t1, "/srv/media/clip.MP4"});
  b.add(control::ReportRecord{2000, 0, t2, "/srv/media/skip.Mp4"});
  b.add(control::ReportRecord{3000, 0, t2, "/srv/media/noext"});
  b.add(control::ReportRecord{4000, 0, t2, "/srv/media/sub/song.mp3"});
  const std::vector<uint8_t> reply = b.finish();
  // The 8-byte reply header is skipped, leaving only the records, as the client stores them.
  const std::span<const uint8_t> data = std::span(reply).subspan(8);
  const LinkServer server{"h.localhost", "8032", nullptr};
  // Names with a mixed-case extension (skip.Mp4) or none (noext) give no line. Each link carries
  // only the file name after the last '/', even from a subfolder.
  EXPECT_EQ(export_links(data, LinkForm::kHttp, server),
            "http://h.localhost:8032/1000/" + link_hash_text(t1) + "/clip.MP4\r\n" +
                "http://h.localhost:8032/4000/" + link_hash_text(t2) + "/song.mp3\r\n");
  // With the last 5 bytes cut off, the last record is incomplete and is dropped, while the records
  // before it still export.
  EXPECT_EQ(export_links(data, LinkForm::kNone, server), "");
  // A reply cut inside its last record exports the records before it.
  EXPECT_EQ(export_links(data.first(data.size() - 5), LinkForm::kWexa, server),
            "wexa://1000|" + link_hash_text(t1) + "|clip.MP4|\r\n");
}

TEST(Links, ForwardChecksInThePagesOrder) {
  const std::string h(kHash40);
  struct Case {
    std::string link;
    std::string folder;
    bool running;
    const char* refusal;
  };
  // Each case breaks one check, and the first check that fails gives the refusal; with the server
  // stopped, that refusal comes before any look at the link. One '|' leaves an empty hash; a 39-
  // or 41-digit hash, or an empty name, is refused.
  const Case cases[] = {
      {"wexa://1|" + h + "|a.rm|", "/d/", false, "服务器没有运行，请先启动运行服务器!"},
      {"   ", "/d/", true, "链接形式不能为空!"},
      {"wexa://1", "/d/", true, "链接形式格式不正确!"},
      {"wexa://1|" + h, "/d/", true, "链接形式格式HASH值部分不正确!"},  // one '|': empty hash
      {"wexa://1|" + h.substr(1) + "|a.rm|", "/d/", true, "链接形式格式HASH值部分不正确!"},
      {"wexa://1|" + h + "0|a.rm|", "/d/", true, "链接形式格式HASH值部分不正确!"},
      {"wexa://1|" + h + "||", "/d/", true, "链接形式格式不正确!"},  // no name
      {"wexa://1|" + h + "|a.rm|", "", true, "保存接收位置不能为空!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_STREQ(check_forward_link(c.link, c.folder, c.running).refusal, c.refusal);
  }
  // Blanks and CRLF around the link are trimmed, and a folder without a trailing '/' gains one
  // before the name.
  ForwardLink ok = check_forward_link(" wexa://1000|" + h + "|clip.rmvb|\r\n", "/srv/down", true);
  EXPECT_EQ(ok.refusal, nullptr);
  EXPECT_EQ(ok.hash, h);
  EXPECT_EQ(ok.target, "/srv/down/clip.rmvb");
  // The '|' after the name may be left out.
  EXPECT_EQ(check_forward_link("wexa://1|" + h + "|a.rm", "/d/", true).target, "/d/a.rm");
}

TEST(Links, TorrentForwarding) {
  EXPECT_STREQ(check_forward_torrents("", "/d/"), "BT种子文件不能为空!");
  EXPECT_STREQ(check_forward_torrents("/t/a.torrent", ""), "保存接收位置不能为空!");
  EXPECT_EQ(check_forward_torrents("/t/a.torrent", "/d/"), nullptr);
  // The paths come from a '|'-separated list, taking the given count of them.
  EXPECT_EQ(torrent_paths("/t/a.torrent", 1), std::vector<std::string>{"/t/a.torrent"});
  EXPECT_EQ(torrent_paths("/t/a.torrent|/t/b.torrent|/t/c.torrent|", 3),
            (std::vector<std::string>{"/t/a.torrent", "/t/b.torrent", "/t/c.torrent"}));
  EXPECT_EQ(forward_torrents_message(1, 0, 0), "BT接收任务创建成功!");
  EXPECT_EQ(forward_torrents_message(1, 1, 1), "BT接收任务创建失败!");
  EXPECT_EQ(forward_torrents_message(3, 0, 1), "1个BT接收任务创建失败!");
  EXPECT_EQ(forward_torrents_message(3, 0, 0), "");
}

// --- registry values, options and limits ---

struct RegistryFixture : ::testing::Test {
  // A registry kept under a temporary folder and reached through the same store the manager uses.
  // `value()` reads the options key directly, to check what was really written.
  TempDir dir{"registry"};
  Registry registry{dir.path()};
  PlatformRegistry access{registry};
  RegistryStore store{access};
  std::string value(const std::string& name) {
    std::string v;
    registry.read_string(RegistryRoot::kLocalMachine, "Software\\WexaServer\\Option", name, &v);
    return v;
  }
};

TEST_F(RegistryFixture, DefaultsAndTheInstallFolder) {
  ServerIdentity id = read_identity(store, [] { return std::string("192.0.2.9"); });
  EXPECT_EQ(id.kind, IdentityKind::kAddress);
  EXPECT_EQ(id.ip, "192.0.2.9");
  EXPECT_EQ(id.port, "8032");
  EXPECT_EQ(read_identity(store, [] { return std::string(); }).ip, "127.0.0.1");

  HttpFallback f = read_http_fallback(store);
  EXPECT_TRUE(f.on);
  EXPECT_EQ(f.bandwidth, "16");
  // Reading the fallback also writes player=Y when the value is absent.
  EXPECT_EQ(value("player"), "Y");  // stored at once when absent

  // "installpath": absent, the current folder is stored; then it is read back. The key name's
  // letter case does not matter to the registry.
  EXPECT_EQ(install_folder(store, "/opt/here"), "/opt/here/");
  // The folder is stored without its trailing '/' and returned with it. Once stored, it wins over
  // any other current folder.
  std::string v;
  ASSERT_EQ(registry.read_string(RegistryRoot::kLocalMachine, "SOFTWARE\\WEXASERVER\\INSTALL", "installpath", &v),
            RegistryError::kOk);
  EXPECT_EQ(v, "/opt/here");
  EXPECT_EQ(install_folder(store, "/elsewhere"), "/opt/here/");
  // The server's folder: WEXA_HOME when set, else the installation folder.
  const char* old_home = std::getenv("WEXA_HOME");
  // `WEXA_HOME` is saved and restored afterwards, so the other tests run with the environment they
  // started with.
  const std::string saved = old_home ? old_home : "";
  unsetenv("WEXA_HOME");
  EXPECT_EQ(server_folder(store, "/elsewhere"), "/opt/here/");
  setenv("WEXA_HOME", "/srv/wexa", 1);
  EXPECT_EQ(server_folder(store, "/elsewhere"), "/srv/wexa/");
  if (old_home) {
    setenv("WEXA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("WEXA_HOME");
  }
  // A value that does not fit its buffer counts as absent.
  store.write_string(kOptionKey, "web", std::string(260, 'w'));
  EXPECT_EQ(read_identity(store, nullptr).web, "");
  store.write_string(kOptionKey, "web", std::string(259, 'w'));
  // 259 characters fit and are read back whole; the refused 260 mark the edge.
  EXPECT_EQ(read_identity(store, nullptr).web.size(), 259u);
}

TEST_F(RegistryFixture, OptionsChecksAndWhatTheyStore) {
  OptionsForm base;
  base.ip = "10.0.0.1";
  base.port = "8033";
  base.bandwidth = "32";
  base.send_limit = "1024";
  base.connections = "50";
  base.sources = "8";
  base.password = std::string(19, 'p');

  struct Case {
    const char* what;
    std::function<void(OptionsForm&)> change;
    const char* refusal;
    OptionsField field;
  };
  // Each case changes one field of a valid form; the refusal names the first failed check, and
  // `field` says which input it concerns. A send limit of 0 is allowed, while connections and
  // sources must be 1 to 255.
  const Case cases[] = {
      {"all good", [](OptionsForm&) {}, nullptr, OptionsField::kNone},
      {"domain empty", [](OptionsForm& f) { f.by_domain = true; }, "域名地址不能为空！", OptionsField::kWeb},
      {"ip empty", [](OptionsForm& f) { f.ip.clear(); }, "IP 地址不能为空！", OptionsField::kIp},
      {"port 0", [](OptionsForm& f) { f.port = std::string("0"); }, "TCP 端口范围为 1 - 65535", OptionsField::kPort},
      {"port 65536", [](OptionsForm& f) { f.port = std::string("65536"); }, "TCP 端口范围为 1 - 65535", OptionsField::kPort},
      {"send empty", [](OptionsForm& f) { f.send_limit.clear(); }, "单任务默认发送大小不能为空！",
       OptionsField::kSendLimit},
      {"send 1025", [](OptionsForm& f) { f.send_limit = std::string("1025"); }, "单任务默认发送大小范围为 0 - 1024",
       OptionsField::kSendLimit},
      {"send 0", [](OptionsForm& f) { f.send_limit = std::string("0"); }, nullptr, OptionsField::kNone},
      {"connections empty", [](OptionsForm& f) { f.connections.clear(); }, "单任务最大连接数不能为空！",
       OptionsField::kConnections},
      {"connections 0", [](OptionsForm& f) { f.connections = std::string("0"); }, "单任务最大连接数范围为 1 - 255",
       OptionsField::kConnections},
      {"connections 256", [](OptionsForm& f) { f.connections = std::string("256"); }, "单任务最大连接数范围为 1 - 255",
       OptionsField::kConnections},
      {"sources 0", [](OptionsForm& f) { f.sources = std::string("0"); }, "单任务最大来源数范围为 1 - 255",
       OptionsField::kSources},
      {"sources empty", [](OptionsForm& f) { f.sources.clear(); }, "单任务最大来源数不能为空！",
       OptionsField::kSources},
      {"password 20", [](OptionsForm& f) { f.password = std::string(20, 'p'); }, "防盗链密码最长为19位，请重新填写",
       OptionsField::kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OptionsForm f = base;
    c.change(f);
    OptionsSave s = save_options(store, f);
    EXPECT_STREQ(s.refusal, c.refusal);
    EXPECT_EQ(s.field, c.field);
    // `send` holds what would go to the server only when nothing was refused.
    EXPECT_EQ(s.send.has_value(), c.refusal == nullptr);
  }

  OptionsSave s = save_options(store, base);
  ASSERT_TRUE(s.send);
  EXPECT_EQ(s.send->send_limit_kbs, 1024u);
  EXPECT_EQ(s.send->connections, 50);
  EXPECT_EQ(s.send->sources, 8);
  EXPECT_EQ(s.send->http_port, 8033);
  EXPECT_EQ(s.send->http_send_limit_kbs, 32);
  EXPECT_EQ(s.send->password, std::string(19, 'p'));
  // Address mode is stored as idkey 1; the domain-mode save below stores 0.
  EXPECT_EQ(value("idkey"), "1");
  EXPECT_EQ(value("ip"), "10.0.0.1");
  EXPECT_EQ(value("port"), "8033");
  EXPECT_EQ(value("bandwidth"), "32");

  // Empty port and bandwidth; then the fallback off, with a later check failing: the
  // registry values are stored all the same.
  OptionsForm f = base;
  // An empty port and an empty bandwidth store the defaults 8032 and 16.
  f.port.clear();
  f.bandwidth.clear();
  s = save_options(store, f);
  ASSERT_TRUE(s.send);
  EXPECT_EQ(value("port"), "8032");
  EXPECT_EQ(s.send->http_port, 8032);
  EXPECT_EQ(value("bandwidth"), "16");
  f.by_domain = true;
  f.web = "media.localhost";
  // With the fallback off, bandwidth is stored as 0 whatever the field says, and player as N.
  // These values are written even though the sources check then refuses the form.
  f.http_fallback = false;
  f.bandwidth = "99";
  f.sources = "0";
  EXPECT_NE(save_options(store, f).refusal, nullptr);
  EXPECT_EQ(value("idkey"), "0");
  EXPECT_EQ(value("web"), "media.localhost");
  EXPECT_EQ(value("player"), "N");
  EXPECT_EQ(value("bandwidth"), "0");

  // Opening the page again shows what was stored, and the server's defaults when known.
  ServerInfo info;
  info.default_upload = 25;
  info.default_connections = 30;
  info.default_sources = 4;
  info.password = "pw";
  // Stored registry values fill the form, and `info` supplies the server's defaults: 25 units show
  // as a 100 KB/s send limit. Without `info` the send limit is left empty.
  OptionsForm shown = open_options(store, nullptr, &info);
  EXPECT_TRUE(shown.by_domain);
  EXPECT_EQ(shown.web, "media.localhost");
  EXPECT_EQ(shown.ip, "10.0.0.1");
  EXPECT_EQ(shown.port, "8032");
  EXPECT_FALSE(shown.http_fallback);
  EXPECT_EQ(shown.bandwidth, "0");
  EXPECT_EQ(shown.send_limit, "100");
  EXPECT_EQ(shown.connections, "30");
  EXPECT_EQ(shown.password, "pw");
  EXPECT_EQ(open_options(store, nullptr, nullptr).send_limit, "");

  bool error = false;
  // Status 0 gives the success text; any other status gives the failure text and sets `error`.
  EXPECT_STREQ(options_result_message(0, &error), "设置全局属性值成功！");
  EXPECT_FALSE(error);
  EXPECT_STREQ(options_result_message(1, &error), "设置全局属性值失败！请稍后再试！");
  EXPECT_TRUE(error);
}

TEST(Limits, PanelAndBatchChecks) {
  struct Case {
    LimitsForm form;
    const char* panel;
    const char* batch;
  };
  // The panel and the batch dialog run the same checks in the same order; only the refusal texts
  // differ.
  const Case cases[] = {
      {{"1024", "255", "1"}, nullptr, nullptr},
      {{"", "1", "1"}, "最大发送大小不能为空！", "单任务默认发送大小不能为空！"},
      {{"1025", "1", "1"}, "最大发送大小范围为 0 - 1024", "单任务默认发送大小范围为 0 - 1024"},
      {{"0", "", "1"}, "最大连接数不能为空！", "单任务最大连接数不能为空！"},
      {{"0", "0", "1"}, "最大连接数范围为 0 - 255", "单任务最大连接数范围为 0 - 255"},
      {{"0", "1", ""}, "最大来源数不能为空！", "单任务最大来源数不能为空！"},
      {{"0", "1", "256"}, "最大来源数范围为 0 - 255", "单任务最大来源数范围为 0 - 255"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(check_limits(LimitsDialog::kPanel, c.form).refusal, c.panel);
    EXPECT_STREQ(check_limits(LimitsDialog::kBatch, c.form).refusal, c.batch);
  }
  LimitsCheck ok = check_limits(LimitsDialog::kPanel, {"1024", "255", "1"});
  EXPECT_EQ(ok.limits.send_limit_kbs, 1024u);
  EXPECT_EQ(ok.limits.connections, 255);
  // Numbers too large for 32 bits become `UINT32_MAX`; they do not wrap.
  EXPECT_EQ(field_number("99999999999999"), UINT32_MAX);
}

TEST(FileProperties, Figures) {
  control::TaskListEntry e;
  e.name = "clip.rmvb";
  e.kind = 1;
  e.total_size = 3'000'000'000ull;
  e.received = 1'500'000'000u;  // received × 100 would pass 32 bits
  e.send_rate = 2048;
  e.receive_rate = 10240;
  e.sources = 3;
  e.connections = 4;
  e.upload_limit = 25;
  e.flags = control::kFlagNoSave;
  // 1.5e9 of 3e9 gives 50%. The upload limit of 25 units shows as 100. For kind 1 the speed line
  // has both rates and the task is not editable.
  FileProperties p = file_properties(e);
  EXPECT_EQ(p.name_line, "文件名： clip.rmvb");
  EXPECT_EQ(p.kind_line, "任务类型：接收      当前来源数：3       当前连接数：4 ");
  EXPECT_EQ(p.speed_line, "发送速度：2 KB/S   接收速度： 10 KB/S   接收完成：50%");
  EXPECT_EQ(p.send_limit, "100");
  EXPECT_FALSE(p.anti_leech);
  EXPECT_TRUE(p.anti_download);
  EXPECT_FALSE(p.editable);
  e.total_size = 0;
  EXPECT_EQ(completion_percent(e), 0u);
  e.total_size = 1000;
  // A zero size gives 0% instead of dividing by zero, and more received than the size is capped at
  // 100%.
  EXPECT_EQ(completion_percent(e), 100u);  // more received than the size: at most 100
  e.kind = 3;
  e.published = 1;
  p = file_properties(e);
  // Kind 3 with `published` set shows only the send speed and is editable.
  EXPECT_EQ(p.speed_line, "发送速度：2 KB/S");
  EXPECT_EQ(p.kind_line.substr(0, std::strlen("任务类型：发送")), "任务类型：发送");
  EXPECT_TRUE(p.editable);
}

// --- IP rules ---

TEST(IpRuleList, EditingSavingAndBlocking) {
  TempDir dir("iprules");
  const std::string path = dir.path() + "iprule.rule";
  IpRuleList list;
  // A missing file loads as an empty list, not in force, in deny-list mode.
  EXPECT_TRUE(list.load(path));  // missing: empty, not in force
  EXPECT_FALSE(list.in_force());
  EXPECT_EQ(list.mode(), IpRuleMode::kDenyList);

  list.set_in_force(true);
  // An end below its start, a repeated range, the all-zero range and a malformed address are each
  // refused with their own code. Accepted ranges stay in the order they were added.
  EXPECT_EQ(list.add("10.0.0.1", "9.0.0.1"), IpRuleList::Add::kEndBelowStart);
  EXPECT_EQ(list.add("9.0.0.1", "10.0.0.1"), IpRuleList::Add::kAdded);
  EXPECT_EQ(list.add("9.0.0.1", "10.0.0.1"), IpRuleList::Add::kDuplicate);
  EXPECT_EQ(list.add("0.0.0.0", "0.0.0.0"), IpRuleList::Add::kEmpty);
  EXPECT_EQ(list.add("1.2.3.4", "1.2.3.4"), IpRuleList::Add::kAdded);
  EXPECT_EQ(list.add("1.2.3", "1.2.3.4"), IpRuleList::Add::kBadAddress);
  ASSERT_EQ(list.current().size(), 2u);
  EXPECT_EQ(range_start_text(list.current()[1]), "1.2.3.4");
  EXPECT_EQ(range_end_text(list.current()[1]), "1.2.3.4");

  // The other mode edits the other list; both stay in the file.
  list.set_mode(IpRuleMode::kAllowList);
  // Each mode keeps its own list, and `current()` is the current mode's list.
  EXPECT_TRUE(list.current().empty());
  EXPECT_EQ(list.add("192.168.0.1", "192.168.0.255"), IpRuleList::Add::kAdded);
  ASSERT_TRUE(list.save(path));
  // The deny list is written under "except:" and the allow list under "accept:", with ifstart
  // holding in-force and iprule the mode.
  EXPECT_EQ(read_text(path),
            "ifstart=1\r\niprule=0\r\nexcept:\r\nbegin\r\n9.0.0.1-10.0.0.1\r\n1.2.3.4-1.2.3.4\r\nend\r\n"
            "accept:\r\nbegin\r\n192.168.0.1-192.168.0.255\r\nend\r\n");

  // What the manager writes is what the server reads.
  IpRules server;
  // The gateway's parser reads the same file: allow mode, with the two deny ranges intact.
  ASSERT_TRUE(server.load_file(path));
  IpRulesSnapshot snap = server.snapshot();
  EXPECT_EQ(snap.enabled, 1);
  EXPECT_EQ(snap.mode, IpRuleMode::kAllowList);
  EXPECT_EQ(snap.deny.size(), 2u);

  IpRuleList back;
  ASSERT_TRUE(back.load(path));
  // Reloading restores allow mode, so `current()` is the single allow range.
  EXPECT_EQ(back.current().size(), 1u);
  EXPECT_TRUE(back.remove(back.current()[0]));
  // Removing a range that is not in the list returns false.
  EXPECT_FALSE(back.remove(IpRange{1, 1}));
  // The on-line page blocks into the deny list, whatever the mode, once.
  EXPECT_TRUE(back.block("5.6.7.8"));
  // `block` adds a one-address range to the deny list even in allow mode, and refuses the same
  // address a second time.
  EXPECT_FALSE(back.block("5.6.7.8"));
  EXPECT_EQ(back.rules().deny.size(), 3u);
  EXPECT_EQ(back.mode(), IpRuleMode::kAllowList);
  EXPECT_TRUE(back.in_force());
  EXPECT_EQ(block_range_text("5.6.7.8"), "5.6.7.8-5.6.7.8");
}

// --- statistics ---

TEST(Statistics, FileNamesAcrossWeekMonthAndYearEnds) {
  struct Case {
    Date d;
    const char* daily;
    const char* weekly;
    const char* monthly;
    const char* rare;
  };
  // The daily file is the next day's date, monthly and rare use the next month, and rare is the
  // monthly name with a prefix. Year ends and Februaries roll over: 2008-02-28 gives 02-29,
  // 2007-02-28 gives 03-01.
  const Case cases[] = {
      // A Thursday: its week ends on Saturday 19th, written on Sunday 20th.
      {{2007, 5, 17}, "2007-05-18.txt", "2007-05-20monday.txt", "2007-06.txt", "rare2007-06.txt"},
      // A Sunday starts a week: its traffic is in the next Sunday's file.
      {{2007, 5, 20}, "2007-05-21.txt", "2007-05-27monday.txt", "2007-06.txt", "rare2007-06.txt"},
      {{2007, 5, 19}, "2007-05-20.txt", "2007-05-20monday.txt", "2007-06.txt", "rare2007-06.txt"},
      {{2007, 5, 31}, "2007-06-01.txt", "2007-06-03monday.txt", "2007-06.txt", "rare2007-06.txt"},
      {{2007, 12, 31}, "2008-01-01.txt", "2008-01-06monday.txt", "2008-01.txt", "rare2008-01.txt"},
      {{2008, 2, 28}, "2008-02-29.txt", "2008-03-02monday.txt", "2008-03.txt", "rare2008-03.txt"},
      {{2007, 2, 28}, "2007-03-01.txt", "2007-03-04monday.txt", "2007-03.txt", "rare2007-03.txt"},
      {{2026, 12, 27}, "2026-12-28.txt", "2027-01-03monday.txt", "2027-01.txt", "rare2027-01.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daily);
    EXPECT_EQ(stats_file_name(StatsView::kDaily, c.d), c.daily);
    EXPECT_EQ(stats_file_name(StatsView::kWeekly, c.d), c.weekly);
    EXPECT_EQ(stats_file_name(StatsView::kMonthly, c.d), c.monthly);
    EXPECT_EQ(stats_file_name(StatsView::kRare, c.d), c.rare);
  }
  // Weekdays count from Sunday as 0: 1970-01-01, a Thursday, is 4; a date before 1970 works too.
  EXPECT_EQ(weekday({1970, 1, 1}), 4);
  EXPECT_EQ(weekday({1969, 12, 27}), 6);
  EXPECT_EQ(stats_folder("/srv/wexa/"), "/srv/wexa/FlexLog/");
}

TEST(Statistics, LinesAndExport) {
  const std::string text =
      "序号\t上传量(M)\t大小(M)\t种子数\t点击量\t文件路径\r\n"
      "1   \t       12\t     40\t     2\t     7\t/srv/media/a\tb.rmvb\r\n"
      "\r\n"
      "总用时\r\n"
      "2\t3\t4\r\n";
  // Fields are split at tabs and trimmed of blanks, and the sixth field keeps the rest of the
  // line. Only two rows come out: the header, the blank line and the one-field line give none, and
  // the short last line leaves its missing fields empty.
  std::vector<StatsRow> rows = parse_stats(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].position, "1");
  EXPECT_EQ(rows[0].sent_mb, "12");
  EXPECT_EQ(rows[0].size_mb, "40");
  EXPECT_EQ(rows[0].sources, "2");
  EXPECT_EQ(rows[0].hits, "7");
  EXPECT_EQ(rows[0].path, "/srv/media/a\tb.rmvb");  // tabs stay in the path
  EXPECT_EQ(rows[1].size_mb, "4");
  EXPECT_EQ(rows[1].hits, "");
  EXPECT_EQ(rows[1].path, "");
  // The export pads its columns to fixed widths, writes the hits with two decimals (7 as 7.00) and
  // uses a header of its own.
  EXPECT_EQ(stats_export({rows[0]}),
            "序号\t发送量(M)\t大小(M)\t来源数\t人气值\t文件路径\r\n"
            "1   \t12       \t40     \t2   \t  7.00\t/srv/media/a\tb.rmvb\r\n");
}

TEST(Statistics, ChartBars) {
  const std::vector<StatsRow> rows = {
      {"1", "120", "300", "2", "5", "/srv/media/新闻.mp4"},
      {"2", "x", "1", "1", "0", "plain.avi"},       // not a number: an empty bar
      {"3", "-4", "1", "1", "0", "C:\\old\\win.rm"},  // a backslash path, a negative figure
  };
  // Each label is the name after the last '/' or '\\'. A sent figure that is not a number, or is
  // negative, gives 0. The count limits how many rows become bars.
  const std::vector<StatsBar> bars = stats_bars(rows, 10);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].label, "新闻.mp4");
  EXPECT_EQ(bars[0].sent_mb, 120);
  EXPECT_EQ(bars[1].label, "plain.avi");
  EXPECT_EQ(bars[1].sent_mb, 0);
  EXPECT_EQ(bars[2].label, "win.rm");
  EXPECT_EQ(bars[2].sent_mb, 0);
  EXPECT_EQ(stats_bars(rows, 2).size(), 2u);  // the ranking's first rows only
}

// --- on-line pages ---

TEST(Online, PeerRowsAndRequestedFiles) {
  control::PeerRecord p;
  // A zero byte after twelve characters ends the id, so `peer_row` shows only those twelve.
  std::memcpy(p.peer_id.data(), "WEXA12345678\0abcdefg", 20);
  p.addr_net = loopback();
  p.port = 8080;
  p.sent = 1023;
  p.received = 2048;
  p.send_rate = 1023;
  p.receive_rate = 4096;
  p.nat_type = 3;
  std::vector<uint8_t> data(3 * control::kPeerRecordSize);
  control::write_record(p, data.data());
  control::write_record(p, data.data() + 46);
  EXPECT_EQ(peer_records(std::span(data).first(92)).size(), 2u);
  // Records are 46 bytes apart, as the second write shows. 93 bytes hold two whole records plus
  // one stray byte, which is not read as a third.
  EXPECT_EQ(peer_records(std::span(data).first(93)).size(), 2u);  // never past the data
  PeerRow r = peer_row(p);
  EXPECT_EQ(r.peer_id, "WEXA12345678");
  EXPECT_EQ(r.address, "127.0.0.1");
  EXPECT_EQ(r.port, "8080");
  EXPECT_EQ(r.sent, "1023 字节");
  EXPECT_EQ(r.received, "2 KB");
  EXPECT_EQ(r.send_speed, "1023 B/s");
  EXPECT_EQ(r.receive_speed, "4 KB/s");
  // `nat_type` 3 and 0 give different network words, each with the number in brackets.
  EXPECT_EQ(r.network, "内网(3)");
  p.nat_type = 0;
  EXPECT_EQ(peer_row(p).network, "外网(0)");

  control::TaskListEntry a, b;
  a.handle = 7;
  a.name = "a.rmvb";
  a.total_size = 5ull << 30;
  a.connections = 3;
  a.upload_limit = 4;
  b.handle = 8;
  b.connections = 2;
  RequestedRow row = requested_row(a);
  EXPECT_EQ(row.size, "5.00 GB");
  EXPECT_EQ(row.sent, "0 B");
  EXPECT_EQ(row.send_speed, "0 B/s");
  // Four units show as 16.
  EXPECT_EQ(row.send_limit, "16");
  EXPECT_EQ(row.id, "7");
  // The title gives the number of files and the sum of their connections: 3 + 2 = 5.
  EXPECT_EQ(requested_title({a, b}), "当前用户正在请求的文件列表(请求文件数共2个,并发连接数共5个)");
}

// --- the root page ---

TEST(StatusPage, StatesAndFigures) {
  EXPECT_STREQ(status_line(ServiceState::kStopped).button, "启动服务器");
  EXPECT_TRUE(status_line(ServiceState::kStopped).button_enabled);
  EXPECT_STREQ(status_line(ServiceState::kStopped).status, "服务器已停止");
  // Both pending states disable the button; the running state shows the figures.
  EXPECT_FALSE(status_line(ServiceState::kStartPending).button_enabled);
  EXPECT_STREQ(status_line(ServiceState::kStartPending).status, "正在启动服务器...");
  EXPECT_STREQ(status_line(ServiceState::kStopPending).status, "正在停止服务器...");
  EXPECT_STREQ(status_line(ServiceState::kRunning).button, "停止服务器");
  EXPECT_TRUE(status_line(ServiceState::kRunning).figures);

  ServerInfo info;
  std::memcpy(info.peer_id.data(), "WEXA1234567800000000", 20);
  info.sent_mib = 1023;
  info.received_mib = 1536;
  info.send_rate = 1023;
  info.receive_rate = 4096;
  info.default_upload = 25;
  info.default_connections = 50;
  info.default_sources = 8;
  info.task_count = 12;
  // The second argument is the directory count shown.
  StatusFigures f = status_figures(info, 3);
  EXPECT_EQ(f.server_id, "WEXA1234567800000000");
  EXPECT_EQ(f.sent, "1023 MB");
  // 1536 MiB is past 1023 MB, so it shows as 1.50 GB. The 25 units of default upload show as 100
  // KB/S.
  EXPECT_EQ(f.received, "1.50 GB");
  EXPECT_EQ(f.send_rate, "1023 B/S");
  EXPECT_EQ(f.receive_rate, "4 KB/S");
  EXPECT_EQ(f.send_limit, "100 KB/S");
  EXPECT_EQ(f.connections, "50 个");
  EXPECT_EQ(f.sources, "8 个");
  EXPECT_EQ(f.files, "12 个");
  EXPECT_EQ(f.directories, "3 个");
  // The stopped figures keep the server id, show zero traffic and leave the connections empty.
  StatusFigures stopped = stopped_figures(f.server_id);
  EXPECT_EQ(stopped.server_id, f.server_id);
  EXPECT_EQ(stopped.sent, "0 KB");
  EXPECT_EQ(stopped.receive_rate, "0 KB/S");
  EXPECT_EQ(stopped.connections, "");
}

}  // namespace
}  // namespace wexa::manager::test
