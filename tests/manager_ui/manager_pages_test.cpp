// The manager's operator pages offscreen against a real WexaServer on loopback: IP rules,
// options, statistics, on-line users, export and forwarding.
#include <arpa/inet.h>
#include <poll.h>

#include <regex>

#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "manager/ui/batch_properties_dialog.h"
#include "manager/ui/export_page.h"
#include "manager/ui/file_list_page.h"
#include "manager/ui/file_properties_panel.h"
#include "manager/ui/forward_page.h"
#include "manager/ui/ip_rules_page.h"
#include "common/bytes.h"
#include "manager/core/online.h"
#include "manager/ui/online_users_page.h"
#include "manager/ui/options_page.h"
#include "peers/handshake.h"
#include "manager/ui/report_list.h"
#include "manager/ui/requested_files_page.h"
#include "manager/ui/statistics_page.h"
#include "content/torrent_writer.h"
#include "server/statistics.h"
#include "tests/manager_ui/manager_ui_fixture.h"
#include "tests/support/shell_posix.h"

namespace wexa::manager::ui::test {
namespace {

// A TCP connection to the server's peer port from a loopback address of our choice.
class PeerProbe {
 public:
  PeerProbe(const char* from, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PeerProbe() { close(fd_); }
  // Speaks first as a player of this network asking for the task; true once the server answers.
  bool handshake(const TaskHash& task) {
    PeerId id{};
    std::memcpy(id.data(), "WEXA0001000011112222", 20);
    const auto h = encode_handshake(PeerKind::kNetwork, task, id);
    if (send(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) return false;
    uint8_t got[68];
    size_t n = 0;
    while (n < sizeof got) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t r = recv(fd_, got + n, sizeof got - n, 0);
      if (r <= 0) return false;
      n += static_cast<size_t>(r);
    }
    return got[0] == 19;
  }
  bool connected() const { return connected_; }
  // True when the server closes (or resets) the connection within ms.
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

uint16_t peer_port() { return static_cast<uint16_t>(std::stoi(getenv("WEXA_PEER_PORT"))); }

// The service reports running before its peer listener is open.
bool peer_port_open() {
  return pump_until([] { return PeerProbe("127.0.0.1", peer_port()).connected(); }, 60000);
}

QStringList row(QTreeWidget* list, int i) {
  QTreeWidgetItem* it = list->topLevelItem(i);
  return it ? QStringList{it->text(0), it->text(1)} : QStringList{};
}

TEST_F(ManagerWorld, IpRulesPageBlocksAPeerAfterTheReload) {
  // A file as an editor on another system leaves it: CR LF lines.
  {
    std::ofstream f(home_ + "iprule.rule", std::ios::binary);
    f << "ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\nend\r\naccept:\r\nbegin\r\n"
         "1.2.3.4-1.2.3.4\r\nend\r\n";
  }
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(peer_port_open());
  MainWindow& w = window();
  w.select(Node::kIpRules);
  auto* page = qobject_cast<IpRulesPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->rule_file(), home_ + "iprule.rule");
  EXPECT_TRUE(page->in_force()->isChecked());
  EXPECT_TRUE(page->deny()->isChecked());
  ASSERT_EQ(page->list()->topLevelItemCount(), 1);
  EXPECT_EQ(row(page->list(), 0), (QStringList{"10.0.0.1", "10.0.0.5"}));

  // An end below the start is refused with the page's text; nothing is added.
  page->start_address()->setText("10.0.0.1");
  page->end_address()->setText("9.0.0.1");
  page->add();
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("提示"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("结束IP地址不能比起始IP地址小!"));
  EXPECT_EQ(page->list()->topLevelItemCount(), 1);

  // A one-address range: typing the start offers it as the end too.
  page->end_address()->clear();
  page->start_address()->clear();
  page->start_address()->textEdited(QStringLiteral("127.0.0.2"));
  EXPECT_EQ(page->end_address()->text(), QStringLiteral("127.0.0.2"));
  page->start_address()->setText("127.0.0.2");
  page->add();
  ASSERT_EQ(page->list()->topLevelItemCount(), 2);
  EXPECT_EQ(row(page->list(), 1), (QStringList{"127.0.0.2", "127.0.0.2"}));
  page->add();  // the same range again: ignored
  EXPECT_EQ(page->list()->topLevelItemCount(), 2);
  EXPECT_EQ(read_text(home_ + "iprule.rule"),
            "ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\n127.0.0.2-127.0.0.2\r\nend\r\n"
            "accept:\r\nbegin\r\n1.2.3.4-1.2.3.4\r\nend\r\n");
  {
    PeerProbe refused("127.0.0.2", peer_port());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_within(10000));
  }

  // Removed again: the address is let in after the next reload.
  page->list()->topLevelItem(1)->setSelected(true);
  page->remove_selected();
  EXPECT_EQ(page->list()->topLevelItemCount(), 1);
  {
    PeerProbe let_in("127.0.0.2", peer_port());
    ASSERT_TRUE(let_in.connected());
    EXPECT_FALSE(let_in.closed_within(1500));
  }

  // The other mode shows the other list; both stay in the file.
  page->allow()->click();
  ASSERT_EQ(page->list()->topLevelItemCount(), 1);
  EXPECT_EQ(row(page->list(), 0), (QStringList{"1.2.3.4", "1.2.3.4"}));
  EXPECT_EQ(read_text(home_ + "iprule.rule"),
            "ifstart=1\r\niprule=0\r\nexcept:\r\nbegin\r\n10.0.0.1-10.0.0.5\r\nend\r\n"
            "accept:\r\nbegin\r\n1.2.3.4-1.2.3.4\r\nend\r\n");
  // Rules off: the controls follow.
  page->in_force()->click();
  EXPECT_FALSE(page->add_button()->isEnabled());
  EXPECT_EQ(read_text(home_ + "iprule.rule").substr(0, 11), "ifstart=0\r\n");
}

TEST_F(ManagerWorld, OptionsPageSavesToRegistryAndServer) {
  ASSERT_TRUE(start_service());
  MainWindow& w = window();
  ServerInfo before;
  ASSERT_EQ(app().client().server_info_retry(&before), kOk);
  w.select(Node::kOptions);
  auto* page = qobject_cast<OptionsPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }));
  // The server's defaults as 1037 gives them; an absent port shows the HTTP port of links.
  EXPECT_EQ(page->send_limit()->text(), QString::number(before.default_upload * 4));
  EXPECT_EQ(page->connections()->text(), QString::number(before.default_connections));
  EXPECT_EQ(page->port()->text(), QStringLiteral("8032"));
  EXPECT_TRUE(page->by_address()->isChecked());
  EXPECT_TRUE(page->http_fallback()->isChecked());

  page->port()->setText(QString::number(before.http_port));
  page->connections()->setText("7");
  page->sources()->setText("9");
  struct Refused {
    QString send_limit, password, message;
  } const refused[] = {
      {"1025", "", "单任务默认发送大小范围为 0 - 1024"},
      {"", "", "单任务默认发送大小不能为空！"},
      {"512", "12345678901234567890", "防盗链密码最长为19位，请重新填写"},
  };
  for (const Refused& r : refused) {
    page->send_limit()->setText(r.send_limit);
    page->password()->setText(r.password);
    page->save();
    EXPECT_EQ(prompter_.last_caption(), QStringLiteral("提示"));
    EXPECT_EQ(prompter_.last_text(), r.message);
  }
  ServerInfo unchanged;
  ASSERT_EQ(app().client().server_info_retry(&unchanged), kOk);
  EXPECT_EQ(unchanged, before);

  // Nineteen characters pass; the server shows the new defaults back.
  page->send_limit()->setText("512");
  page->password()->setText("1234567890123456789");
  page->http_fallback()->setChecked(false);
  page->save();
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("设置全局属性值成功！"));
  ServerInfo after;
  ASSERT_EQ(app().client().server_info_retry(&after), kOk);
  EXPECT_EQ(after.default_upload, 128);
  EXPECT_EQ(after.default_connections, 7);
  EXPECT_EQ(after.default_sources, 9);
  EXPECT_EQ(after.password, "1234567890123456789");
  EXPECT_EQ(after.http_port, before.http_port);
  std::string v;
  ASSERT_TRUE(app().settings().read_string(kOptionKey, "player", kValueBuffer, &v));
  EXPECT_EQ(v, "N");
  ASSERT_TRUE(app().settings().read_string(kOptionKey, "bandwidth", kValueBuffer, &v));
  EXPECT_EQ(v, "0");
  ASSERT_TRUE(app().settings().read_string(kOptionKey, "port", kValueBuffer, &v));
  EXPECT_EQ(v, std::to_string(before.http_port));
}

// Publishes one file through the control client; its task record once the server lists it.
control::TaskListEntry publish_one(ManagerApp& app, const std::string& folder, const std::string& name) {
  control::TaskListEntry found;
  EXPECT_EQ(app.client().publish_retry(folder + name), kOk);
  std::vector<uint8_t> buffer(ReplyBuffer::kSize);
  pump_until([&] {
    ListExtent extent;
    if (app.client().list_folder(folder, buffer, &extent) != kOk) return false;
    for (const auto& e : task_records(std::span(buffer.data(), extent.stored)))
      if (e.name == name && e.published) found = e;
    return found.handle != 0;
  });
  return found;
}

TEST_F(ManagerWorld, OnlineUsersListsAConnectedPeerAndBlocksIt) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(peer_port_open());
  write_file(media_ + "clip.avi", 70000);
  const control::TaskListEntry clip = publish_one(app(), media_, "clip.avi");
  ASSERT_NE(clip.handle, 0u);
  MainWindow& w = window();
  w.select(Node::kOnlineUsers);
  auto* page = qobject_cast<OnlineUsersPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->refreshing());

  page->hash_field()->setText("ABC");
  page->query();
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("HASH值不正确"));

  auto peer = std::make_unique<PeerProbe>("127.0.0.5", peer_port());
  ASSERT_TRUE(peer->connected());
  ASSERT_TRUE(peer->handshake(clip.hash));
  page->hash_field()->setText(text(hex_upper(clip.hash.data(), clip.hash.size())));
  page->query();
  // The page asks again on its own while shown, so the peer appears once the server lists it.
  ASSERT_TRUE(pump_until([&] { return page->rows().size() == 1; }));
  const PeerRow& row = page->rows()[0];
  EXPECT_EQ(row.address, "127.0.0.5");
  EXPECT_EQ(row.peer_id, "WEXA0001000011112222");
  EXPECT_EQ(page->list_view()->topLevelItem(0)->text(OnlineUsersPage::kAddress), QStringLiteral("127.0.0.5"));

  // Blocking the row: the one-address range among the refused ones, once; the rules are not in
  // force, which the page says.
  page->block(0);
  EXPECT_EQ(read_text(home_ + "iprule.rule"),
            "ifstart=0\r\niprule=1\r\nexcept:\r\nbegin\r\n127.0.0.5-127.0.0.5\r\nend\r\naccept:\r\nbegin\r\nend\r\n");
  EXPECT_TRUE(prompter_.last_text().startsWith(QStringLiteral("127.0.0.5 已加入禁止通过的IP列表")));
  const size_t messages = prompter_.shown.size();
  page->block(0);
  EXPECT_EQ(prompter_.shown.size(), messages);

  // The peer leaves: the next refresh empties the list.
  peer.reset();
  EXPECT_TRUE(pump_until([&] { return page->rows().empty(); }));
}

TEST_F(ManagerWorld, RequestedFilesListsATaskInUse) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(peer_port_open());
  write_file(media_ + "clip.avi", 70000);
  write_file(media_ + "idle.avi", 50000);
  const control::TaskListEntry clip = publish_one(app(), media_, "clip.avi");
  ASSERT_NE(clip.handle, 0u);
  ASSERT_NE(publish_one(app(), media_, "idle.avi").handle, 0u);
  PeerProbe peer("127.0.0.6", peer_port());
  ASSERT_TRUE(peer.handshake(clip.hash));

  MainWindow& w = window();
  w.select(Node::kRequested);
  auto* page = qobject_cast<RequestedFilesPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  // Only the task a user is connected to.
  ASSERT_TRUE(pump_until([&] {
    if (!page->busy() && page->tasks().size() != 1) page->list();
    return !page->busy() && page->tasks().size() == 1;
  }));
  EXPECT_EQ(page->tasks()[0].name, "clip.avi");
  EXPECT_EQ(page->title(), QStringLiteral("当前用户正在请求的文件列表(请求文件数共1个,并发连接数共1个)"));
  EXPECT_EQ(page->list_view()->topLevelItem(0)->text(RequestedFilesPage::kSize), QStringLiteral("68 KB"));

  // Unpublishing asks first; Cancel leaves the task.
  prompter_.answer = PromptAnswer::kCancel;
  page->cancel_publish(0);
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("确认"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("确认取消发布 clip.avi 文件吗？"));
  EXPECT_FALSE(page->busy());

  // A double click: the task's peers on the on-line users page.
  page->show_users(0);
  auto* users = qobject_cast<OnlineUsersPage*>(w.current_page());
  ASSERT_NE(users, nullptr);
  ASSERT_TRUE(pump_until([&] { return users->rows().size() == 1; }));
  EXPECT_EQ(users->rows()[0].address, "127.0.0.6");

  // OK removes the task; the list follows.
  w.select(Node::kRequested);
  page = qobject_cast<RequestedFilesPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(pump_until([&] { return !page->busy() && page->tasks().size() == 1; }));
  prompter_.answer = PromptAnswer::kOk;
  page->cancel_publish(0);
  ASSERT_TRUE(pump_until([&] {
    if (!page->busy() && !page->tasks().empty()) page->list();
    return !page->busy() && page->tasks().empty();
  }));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("确认取消发布 clip.avi 文件吗？"));  // no failure shown
}

TEST_F(ManagerWorld, ExportWritesPlayLinksTheGatewayServes) {
  ASSERT_TRUE(start_service());
  write_file(media_ + "clip.avi", 70000);
  write_file(media_ + "Sub/talk.mp4", 40000);
  write_file(media_ + "notes.txt", 1000);
  MainWindow& w = window();
  bool done = false;
  w.publish_directory(media_, "", true, [&](int) { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  const control::TaskListEntry clip = publish_one(app(), media_, "clip.avi");
  ASSERT_NE(clip.handle, 0u);
  ASSERT_NE(publish_one(app(), media_ + "Sub/", "talk.mp4").handle, 0u);
  ServerInfo info;
  ASSERT_EQ(app().client().server_info_retry(&info), kOk);
  const std::string port = std::to_string(info.http_port);
  RegistryStore& reg = app().settings();
  reg.write_string(kOptionKey, "idkey", "1");
  reg.write_string(kOptionKey, "ip", "127.0.0.1");
  reg.write_string(kOptionKey, "port", port);

  w.select(Node::kExport);
  auto* page = qobject_cast<ExportPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  auto run = [&] {
    const size_t opened = opened_.size();
    page->run_export();
    EXPECT_TRUE(pump_until([&] { return !page->busy(); }));
    return opened_.size() > opened ? read_text(page->export_path()) : std::string("(not opened)");
  };
  const std::string hash = "([0-9A-Fa-f]{40})";
  const std::string clip_http = "http://127.0.0.1:" + port + "/70000/" + hash + "/clip\\.avi\r\n";
  const std::string talk_http = "http://127.0.0.1:" + port + "/40000/" + hash + "/talk\\.mp4\r\n";

  // All files, form 4: the media files only, in the server's order.
  w.command(cmd::kExportAll);
  EXPECT_EQ(page->condition(), ExportPage::kAll);
  std::string all = run();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all, m, std::regex("(" + clip_http + talk_http + "|" + talk_http + clip_http + ")")))
      << all;
  EXPECT_EQ(page->export_path(), program_ + "exfile.txt");
  // The clip's link plays: the gateway serves the file's bytes.
  const size_t at = all.find("/clip.avi");
  const std::string url = all.substr(all.rfind("http://", at), at + 9 - all.rfind("http://", at));
  EXPECT_EQ(wexa::test::run_shell("curl -s --max-time 30 '" + url + "'"), read_text(media_ + "clip.avi")) << url;

  // By keyword, form 3.
  w.command(cmd::kExportBySearch);
  page->keyword()->setText("clip");
  page->set_form(LinkForm::kRtsp);
  EXPECT_TRUE(std::regex_match(run(), std::regex("rtsp://127.0.0.1:" + port + "/70000/" + hash + "/clip\\.avi\r\n")));

  // By publish date: a range that holds today (its days run from 08:00 local time), and one
  // long past.
  w.command(cmd::kExportByTime);
  page->set_form(LinkForm::kHttp);
  page->start_date()->setDate(QDate::currentDate().addDays(-1));
  page->end_date()->setDate(QDate::currentDate());
  EXPECT_TRUE(std::regex_match(run(), std::regex("(" + clip_http + talk_http + "|" + talk_http + clip_http + ")")));
  page->start_date()->setDate(QDate::currentDate().addDays(-10));
  page->end_date()->setDate(QDate::currentDate().addDays(-9));
  EXPECT_EQ(run(), "");

  // By directory: the folder's own files.
  w.command(cmd::kExportByDirectory);
  page->set_form(LinkForm::kHttp);
  ASSERT_EQ(page->directories()->topLevelItemCount(), 1);
  page->directories()->topLevelItem(0)->setSelected(true);
  EXPECT_TRUE(std::regex_match(run(), std::regex(clip_http)));

  // A domain identity without a domain: refused, the file left empty.
  reg.write_string(kOptionKey, "idkey", "0");
  w.command(cmd::kExportAll);
  page->run_export();
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("请先在选顶设置里填写网站域名地址，再进行文件导出."));
  EXPECT_EQ(read_text(program_ + "exfile.txt"), "");
}

// The tasks in use (1034 without a path), by name.
std::vector<std::string> task_names(ManagerApp& app) {
  std::vector<uint8_t> buffer(ReplyBuffer::kSize);
  ListExtent extent;
  std::vector<std::string> names;
  if (app.client().list_active(buffer, &extent) == kOk)
    for (const auto& e : task_records(std::span(buffer.data(), extent.stored))) names.push_back(e.name);
  return names;
}
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(ManagerWorld, ForwardFromALinkAndFromTorrents) {
  ASSERT_TRUE(start_service());
  const std::string down = media_ + "Down/";
  std::filesystem::create_directories(down);
  MainWindow& w = window();
  w.select(Node::kForward);
  auto* page = qobject_cast<ForwardPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  auto send_link = [&](const std::string& link, const std::string& folder) {
    page->link()->setText(text(link));
    page->save_folder()->setText(text(folder));
    page->forward_link();
    EXPECT_TRUE(pump_until([&] { return !page->busy(); }, 60000));
    return prompter_.last_text();
  };
  const std::string hash(40, 'B');
  // The checks in their order; nothing is sent.
  EXPECT_EQ(send_link("  ", down), QStringLiteral("链接形式不能为空!"));
  EXPECT_EQ(send_link("wexa://70000", down), QStringLiteral("链接形式格式不正确!"));
  EXPECT_EQ(send_link("wexa://70000|" + hash.substr(1) + "|film.avi|", down), QStringLiteral("链接形式格式HASH值部分不正确!"));
  EXPECT_EQ(send_link("wexa://70000|" + hash + "|film.avi|", ""), QStringLiteral("保存接收位置不能为空!"));
  EXPECT_FALSE(has(task_names(app()), "film.avi"));
  EXPECT_EQ(send_link(" wexa://70000|" + hash + "|film.avi| ", down), QStringLiteral("WEXA接收链接形式任务创建成功!"));
  EXPECT_TRUE(has(task_names(app()), "film.avi"));

  // Two torrents, one of them not a torrent: the failure is counted.
  write_file(root_ + "src/movie.avi", 90000);
  ASSERT_EQ(write_single_file_torrent(root_ + "src/movie.avi", root_ + "src/movie", "movie.avi", "http://127.0.0.1:9", "",
                                      false),
            0);
  write_file(root_ + "src/broken.torrent", 300);
  page->torrents()->clear();
  page->forward_torrents();
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("BT种子文件不能为空!"));
  page->set_torrents({text(root_ + "src/movie.torrent"), text(root_ + "src/broken.torrent")});
  EXPECT_EQ(page->torrent_count(), 2u);
  page->forward_torrents();
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }, 90000));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("1个BT接收任务创建失败!"));
  // The good one is a task of the server (named after its torrent).
  const auto names = task_names(app());
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("movie"); }));
}

// The published files of a folder as 1034 reports them.
std::vector<control::TaskListEntry> folder_tasks(ManagerApp& app, const std::string& folder) {
  std::vector<uint8_t> buffer(ReplyBuffer::kSize);
  ListExtent extent;
  if (app.client().list_folder(folder, buffer, &extent) != kOk) return {};
  return task_records(std::span(buffer.data(), extent.stored));
}

TEST_F(ManagerWorld, BatchPropertiesChangeWhatTheServerReports) {
  ASSERT_TRUE(start_service());
  write_file(media_ + "one.avi", 30000);
  write_file(media_ + "two.mp4", 40000);
  MainWindow& w = window();
  ASSERT_NE(publish_one(app(), media_, "one.avi").handle, 0u);
  const control::TaskListEntry two = publish_one(app(), media_, "two.mp4");
  ASSERT_NE(two.handle, 0u);
  ServerInfo info;
  ASSERT_EQ(app().client().server_info_retry(&info), kOk);

  // A directory: the server's defaults to start from, the batch checks, then every file.
  {
    BatchPropertiesDialog d(w, media_);
    ASSERT_TRUE(pump_until([&] { return !d.busy(); }));
    EXPECT_EQ(d.target_text(), text(media_));
    EXPECT_EQ(d.send_limit()->text(), QString::number(info.default_upload * 4));
    struct Case {
      const char *send, *connections, *sources, *message;
    } const refused[] = {
        {"1025", "12", "6", "单任务默认发送大小范围为 0 - 1024"},
        {"256", "0", "6", "单任务最大连接数范围为 0 - 255"},
        {"256", "12", "", "单任务最大来源数不能为空！"},
    };
    for (const Case& c : refused) {
      d.send_limit()->setText(c.send);
      d.connections()->setText(c.connections);
      d.sources()->setText(c.sources);
      d.change_limits();
      EXPECT_EQ(prompter_.last_text(), QString::fromUtf8(c.message));
      EXPECT_FALSE(d.busy());
    }
    d.sources()->setText("6");
    d.change_limits();
    ASSERT_TRUE(pump_until([&] { return !d.busy(); }));
    EXPECT_EQ(prompter_.last_text(), QStringLiteral("设置文件属性值成功！"));
  }
  auto tasks = folder_tasks(app(), media_);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.upload_limit, 64) << t.name;
    EXPECT_EQ(t.connection_limit, 12) << t.name;
    EXPECT_EQ(t.source_limit, 6) << t.name;
  }

  // One task: its own values to start from; only it changes, advert included.
  {
    BatchPropertiesDialog d(w, tasks[0].name == "two.mp4" ? tasks[0] : tasks[1]);
    EXPECT_EQ(d.target_text(), QStringLiteral("two.mp4"));
    EXPECT_EQ(d.send_limit()->text(), QStringLiteral("256"));
    d.send_limit()->setText("1024");  // sent as 0: no limit
    d.connections()->setText("3");
    d.change_limits();
    ASSERT_TRUE(pump_until([&] { return !d.busy(); }));
    d.advert()->setText("http://127.0.0.1/ad2.html");
    d.change_advert();
    ASSERT_TRUE(pump_until([&] { return !d.busy(); }));
  }
  for (const auto& t : folder_tasks(app(), media_)) {
    const bool changed = t.name == "two.mp4";
    EXPECT_EQ(t.upload_limit, changed ? 0 : 64) << t.name;
    EXPECT_EQ(t.connection_limit, changed ? 3 : 12) << t.name;
    if (changed) {
      EXPECT_EQ(t.advert, "http://127.0.0.1/ad2.html");
    }
  }
}

TEST_F(ManagerWorld, PropertiesPanelChangesOneFile) {
  ASSERT_TRUE(start_service());
  write_file(media_ + "clip.avi", 70000);
  write_file(media_ + "other.avi", 20000);
  MainWindow& w = window();
  bool done = false;
  w.publish_directory(media_, "", true, [&](int) { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  ASSERT_NE(publish_one(app(), media_, "clip.avi").handle, 0u);
  ASSERT_NE(publish_one(app(), media_, "other.avi").handle, 0u);
  w.select_directory(media_);
  FileListPage* files = w.file_list_page();
  ASSERT_NE(files, nullptr);
  auto item = [&](const char* name) -> QTreeWidgetItem* {
    return files->list_view()->findItems(QString::fromUtf8(name), Qt::MatchExactly).value(0);
  };
  ASSERT_TRUE(pump_until([&] {
    if (!files->busy() && !(item("clip.avi") && item("clip.avi")->text(FileListPage::kPublished) == "已发布")) files->list();
    return !files->busy() && item("clip.avi") && item("clip.avi")->text(FileListPage::kPublished) == "已发布";
  }));
  FilePropertiesPanel* panel = files->properties_panel();
  EXPECT_FALSE(panel->isVisible());
  files->row_command(cmd::kProperties, -1);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->name_line(), QStringLiteral("文件名："));
  EXPECT_FALSE(panel->save_button()->isEnabled());

  files->list_view()->setCurrentItem(item("clip.avi"));
  EXPECT_EQ(panel->name_line(), QStringLiteral("文件名： clip.avi"));
  EXPECT_TRUE(panel->kind_line().startsWith(QStringLiteral("任务类型：发送")));
  EXPECT_EQ(panel->hash()->text().size(), 40);
  EXPECT_TRUE(panel->save_button()->isEnabled());

  uint8_t other_connections = 0;
  for (const auto& t : folder_tasks(app(), media_))
    if (t.name == "other.avi") other_connections = t.connection_limit;
  panel->send_limit()->setText("2000");
  panel->save();
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("最大发送大小范围为 0 - 1024"));
  panel->send_limit()->setText("100");
  panel->connections()->setText("9");
  panel->sources()->setText("4");
  panel->save();
  auto clip = [&] {
    for (const auto& t : folder_tasks(app(), media_))
      if (t.name == "clip.avi") return t;
    return control::TaskListEntry{};
  };
  ASSERT_TRUE(pump_until([&] { return clip().connection_limit == 9; }));
  EXPECT_EQ(clip().upload_limit, 25);
  EXPECT_EQ(clip().source_limit, 4);
  // The list is asked again and the panel shows the same file with the server's figures.
  ASSERT_TRUE(pump_until([&] { return !files->busy() && !panel->busy() && panel->connections()->text() == "9"; }));
  EXPECT_EQ(panel->name_line(), QStringLiteral("文件名： clip.avi"));

  panel->advert()->setText("http://127.0.0.1/clip-ad.html");
  panel->change_advert();
  ASSERT_TRUE(pump_until([&] { return !panel->busy(); }));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("广告设置成功！"));
  EXPECT_EQ(clip().advert, "http://127.0.0.1/clip-ad.html");
  ASSERT_TRUE(pump_until([&] { return !files->busy(); }));

  panel->anti_leech()->click();
  ASSERT_TRUE(pump_until([&] { return (clip().flags & control::kFlagKeycode) != 0; }));
  // The other file kept its own.
  for (const auto& t : folder_tasks(app(), media_)) {
    if (t.name == "other.avi") {
      EXPECT_EQ(t.connection_limit, other_connections);
      EXPECT_EQ(t.flags & control::kFlagKeycode, 0);
    }
  }
}

// A task as the server's ranking writer sees it.
class Subject : public StatsSubject {
 public:
  Subject(std::string path, uint64_t size, uint64_t upload) : path_(std::move(path)), size_(size), upload_(upload) {}
  uint64_t take_period_upload(StatsPeriod) override { return upload_; }
  uint64_t stats_size() const override { return size_; }
  uint32_t stats_seeds() const override { return 2; }
  uint32_t stats_hits() const override { return 5; }
  std::string stats_path() const override { return path_; }

 private:
  std::string path_;
  uint64_t size_, upload_;
};

TEST_F(ManagerWorld, StatisticsViewsOpenTheServersRankings) {
  // The server's own writer, its clock moved across a week end and a month end.
  LocalDate now{2026, 11, 28, 6};  // a Saturday
  StatisticsWriters writers([&] { return now; });
  Subject big(media_ + "新闻联播.mp4", 300 << 20, 120ull << 20);
  Subject small(media_ + "tab\tname.avi", 50 << 20, 30ull << 20);
  Subject idle(media_ + "idle.wmv", 10 << 20, 0);
  const StatsWalk walk = [&](const std::function<void(StatsSubject&)>& f) {
    f(small);
    f(big);
    f(idle);
  };
  now = {2026, 11, 29, 0};  // Sunday: the day's and the week's rankings
  writers.run(home_ + "FlexLog/", walk);
  now = {2026, 12, 1, 2};   // December: the day's, the month's and the rare files
  writers.run(home_ + "FlexLog/", walk);

  MainWindow& w = window();
  w.select(Node::kStatistics);  // reads files only: no server needed
  auto* page = qobject_cast<StatisticsPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  page->date()->setDate(QDate(2026, 11, 28));
  struct Case {
    StatsView view;
    int rows;
    QString first_path;
  } const cases[] = {
      {StatsView::kDaily, 2, text(media_ + "新闻联播.mp4")},
      {StatsView::kWeekly, 2, text(media_ + "新闻联播.mp4")},
      {StatsView::kMonthly, 2, text(media_ + "新闻联播.mp4")},
      {StatsView::kRare, 1, text(media_ + "idle.wmv")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.view));
    page->view_button(c.view)->setChecked(true);
    page->show_ranking();
    ASSERT_EQ(page->list_view()->topLevelItemCount(), c.rows) << page->file();
    EXPECT_EQ(page->list_view()->topLevelItem(0)->text(5), c.first_path);
    EXPECT_EQ(page->chart()->bars().size(), static_cast<size_t>(c.rows));
  }
  // The monthly ranking in full: the most sent first, and the chart's bars in that order.
  page->view_button(StatsView::kMonthly)->setChecked(true);
  page->show_ranking();
  QTreeWidgetItem* first = page->list_view()->topLevelItem(0);
  EXPECT_EQ(first->text(0), QStringLiteral("1"));
  EXPECT_EQ(first->text(2), QStringLiteral("300"));
  ASSERT_EQ(page->chart()->bars().size(), 2u);
  EXPECT_EQ(page->chart()->bars()[0].label, "新闻联播.mp4");
  EXPECT_GT(page->chart()->bars()[0].sent_mb, page->chart()->bars()[1].sent_mb);
  EXPECT_EQ(page->list_view()->topLevelItem(1)->text(5), text(media_ + "tab\tname.avi"));  // tabs kept

  // "导出": the rows into the installation folder's "exfile.txt", opened by the desktop.
  page->export_rows();
  ASSERT_EQ(opened_.size(), 1u);
  const std::string exported = read_text(program_ + "exfile.txt");
  EXPECT_EQ(exported.substr(0, exported.find("\r\n")), "序号\t发送量(M)\t大小(M)\t来源数\t人气值\t文件路径");
  EXPECT_NE(exported.find("\t" + media_ + "新闻联播.mp4\r\n"), std::string::npos);

  // A day the server wrote nothing for: an empty list and chart, no message.
  const size_t messages = prompter_.shown.size();
  page->date()->setDate(QDate(2026, 10, 2));
  page->view_button(StatsView::kDaily)->setChecked(true);
  page->show_ranking();
  EXPECT_EQ(page->list_view()->topLevelItemCount(), 0);
  EXPECT_TRUE(page->chart()->bars().empty());
  EXPECT_EQ(prompter_.shown.size(), messages);
}

}  // namespace
}  // namespace wexa::manager::ui::test
