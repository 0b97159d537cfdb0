// WexaManager's window offscreen against a real WexaServer on loopback: the status page and
// the service, publishing through the pages, the single instance, the stop tool and the
// uninstall.
#include <sys/statvfs.h>

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTreeWidget>

#include "common/bytes.h"
#include "manager/service/manager_instance.h"
#include "manager/ui/disk_space.h"
#include "manager/ui/file_list_page.h"
#include "manager/ui/new_directory_page.h"
#include "manager/ui/report_list.h"
#include "manager/ui/server_status_page.h"
#include "manager/ui/setup_commands.h"
#include "manager/ui/unpublished_files_page.h"
#include "platform/instance.h"
#include "tests/manager_ui/manager_ui_fixture.h"

namespace wexa::manager::ui::test {
namespace {

using Row = ServerStatusPage::Row;

// Returns null whenever the shown page is not the status page, since qobject_cast yields null on a
// type mismatch, so callers must check before use.
ServerStatusPage* status_page(MainWindow& w) { return qobject_cast<ServerStatusPage*>(w.current_page()); }

// Collects the action texts in menu order, mnemonic ampersands included, so a whole tray menu can
// be compared against one expected list.
QStringList menu_texts(QMenu& m) {
  QStringList out;
  for (QAction* a : m.actions()) out << a->text();
  return out;
}

// Only exact, case-sensitive and untrimmed lines map to a word: a capital letter, a trailing
// space, an extra word or an empty line all give kNone.
TEST(ManagerCommandWord, OnlyTheExactWordsCount) {
  const std::pair<const char*, CommandWord> cases[] = {
      {"start", CommandWord::kStart},   {"uninstall", CommandWord::kUninstall},
      {"Start", CommandWord::kNone},    {"start ", CommandWord::kNone},
      {"", CommandWord::kNone},         {"uninstall now", CommandWord::kNone},
      {"UNINSTALL", CommandWord::kNone},
  };
  // The line is printed in quotes on failure so that the empty and trailing-space cases can be
  // told apart in the output.
  for (const auto& [line, word] : cases) EXPECT_EQ(command_word(line), word) << '"' << line << '"';
}

// The mount table text is fed in directly, and the expected total is the root's own figures
// counted once. For example, 1,000,000 blocks of 4096 bytes gives 4,096,000,000 / 1,048,576 = 3906
// MB after integer truncation, and counting "/" twice would give 7812.
TEST(ManagerDiskSpace, EachBlockDeviceFileSystemOnce) {
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  // statvfs counts f_blocks in units of f_frsize, and f_bsize is used only when that field is
  // zero.
  const uint64_t unit = root.f_frsize ? root.f_frsize : root.f_bsize;
  // "/" twice under two device names (a bind mount looks like this), a memory file system,
  // and a mount point that is gone: the root's figures once.
  const DiskSpace d = local_disk_space(
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sda1 /./ ext4 rw,bind 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdb1 /no/such\\040place ext4 rw 0 0\n");
  // The integer product is taken before dividing, so the megabyte figure truncates exactly as the
  // expected value does.
  EXPECT_EQ(d.total_mb, static_cast<uint64_t>(root.f_blocks) * unit / (1024 * 1024));
  EXPECT_LE(d.free_mb, d.total_mb);
  EXPECT_EQ(d.used_mb(), d.total_mb - d.free_mb);
}

// The texts "9", "10" and "100" were chosen because text order would give "10", "100", "9", so a
// numeric sort is the only way to reach the first expectation.
TEST(ManagerReportList, HeaderClicksSortAscendingThenReverse) {
  ReportList list;
  list.setHeaderLabels({QStringLiteral("名称"), QStringLiteral("大小")});
  // Each ReportItem is created with the list as its parent, which adds it as a top-level row owned
  // by the list; no other insert call is needed.
  for (auto [name, size] : {std::pair{"b", "10"}, {"a", "9"}, {"c", "100"}}) {
    auto* it = new ReportItem(&list);
    it->setText(0, QString::fromUtf8(name));
    it->setText(1, QString::fromUtf8(size));
  }
  auto column = [&](int c) {
    QStringList out;
    for (int i = 0; i < list.topLevelItemCount(); ++i) out << list.topLevelItem(i)->text(c);
    return out;
  };
  // sectionClicked is emitted directly as a signal, just as a user's header click would emit it,
  // so the list's own sort handling runs without any mouse events.
  list.header()->sectionClicked(1);  // numbers compare as numbers, not as text
  EXPECT_EQ(column(1), (QStringList{"9", "10", "100"}));
  // A second click on the same column reverses that column's order.
  list.header()->sectionClicked(1);
  EXPECT_EQ(column(1), (QStringList{"100", "10", "9"}));
  list.header()->sectionClicked(0);  // another column starts ascending
  EXPECT_EQ(column(0), (QStringList{"a", "b", "c"}));
}

// The service manager folder is placed beneath a regular file, so it can never be created, and the
// window must give up with an error box and no page.
TEST_F(ManagerWorld, UnusableServiceManagerStopsTheWindow) {
  // A one-byte file stands where a folder is expected, which makes every path beneath it
  // impossible to create.
  write_file(root_ + "not-a-folder", 1);
  setenv("WEXA_SCM_DIR", (root_ + "not-a-folder/scm/").c_str(), 1);
  // window() builds the MainWindow on first use, so the failed start-up happens here and its
  // message is already recorded by the prompter.
  EXPECT_FALSE(window().created());
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("错误"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("初始化服务器端失败,程序退出,请稍后再试!"));
  EXPECT_EQ(window().current_page(), nullptr);
}

// This covers the fixed shell: the window size and title, the splitter's bounds, the menu texts,
// the tree's labels and parents, help, about and exit.
TEST_F(ManagerWorld, ShellLayoutMenuAndTree) {
  MainWindow& w = window();
  ASSERT_TRUE(w.created());
  EXPECT_EQ(w.size(), QSize(700, 500));
  EXPECT_EQ(w.windowTitle(), QStringLiteral("WEXA 服务器"));
  // The splitter holds the tree between 100 and 300 pixels.
  w.splitter()->setSizes({40, 600});
  EXPECT_EQ(w.tree()->width(), 100);
  w.splitter()->setSizes({500, 140});
  EXPECT_EQ(w.tree()->width(), 300);
  ASSERT_NE(w.action(cmd::kNewDirectory), nullptr);
  EXPECT_EQ(w.action(cmd::kNewDirectory)->text(), QStringLiteral("新建发布目录(&N)"));
  EXPECT_EQ(w.action(cmd::kHelp)->text(), QStringLiteral("帮助主题(&T)"));
  // The label uses full-width letters, so an ASCII "IP" would not match.
  EXPECT_EQ(w.item(Node::kIpRules)->text(0), QStringLiteral("ＩＰ规则"));
  EXPECT_EQ(w.item(Node::kUnpublished)->parent(), w.item(Node::kDirectories));

  // Help: missing, then present and opened by the desktop.
  w.command(cmd::kHelp);
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("提示"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("帮助文件丢失，请重新安装 WEXA 服务器!"));
  // Once the file exists, the help command passes its path to the fixture's opener lambda, which
  // records it in opened_ instead of launching anything.
  write_file(program_ + "wexahelp.html", 10);
  w.command(cmd::kHelp);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], text(program_ + "wexahelp.html"));

  w.command(cmd::kAbout);
  // The about dialog is found by its object name among the window's children, and rejecting it
  // afterwards closes it so it does not linger.
  auto* about = w.findChild<QDialog*>(QStringLiteral("about"));
  ASSERT_NE(about, nullptr);
  QStringList about_texts;
  for (QLabel* l : about->findChildren<QLabel*>()) about_texts << l->text();
  EXPECT_TRUE(about_texts.contains(QStringLiteral("WEXA 服务器 1.0 版")));
  EXPECT_TRUE(about_texts.contains(QStringLiteral("(Build 05.17)")));
  about->reject();

  // Any command without a meaning quits.
  bool quit = false;
  // The exit command only emits quitRequested, so the test observes that signal rather than the
  // application ending.
  QObject::connect(&w, &MainWindow::quitRequested, [&] { quit = true; });
  w.command(cmd::kExit);
  EXPECT_TRUE(quit);
}

// The status page must show stopped figures first, then start and stop the service both from its
// button and from the tray, with the tray's check mark following the state.
TEST_F(ManagerWorld, StatusPageStartsAndStopsTheService) {
  MainWindow& w = window();
  ASSERT_TRUE(w.created());
  ServerStatusPage* page = status_page(w);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->status_text(), QStringLiteral("服务器已停止"));
  EXPECT_EQ(page->toggle_button()->text(), QStringLiteral("启动服务器"));
  // While stopped, the volume shows in KB and the rate in KB/S, but once running the same rows
  // read "0 MB" and "0 B/S", so each state formats its units differently.
  EXPECT_EQ(page->value(Row::kSent), QStringLiteral("0 KB"));
  EXPECT_EQ(page->value(Row::kSendRate), QStringLiteral("0 KB/S"));
  // The disk total is empty until the server runs.
  EXPECT_EQ(page->value(Row::kDiskTotal), QString());
  EXPECT_FALSE(w.tray_shows_running());

  // A page that needs the server refuses while it is stopped, and nothing changes.
  w.select(Node::kNewDirectory);
  // Selecting a page that needs the server is refused with a prompt, and both the current page and
  // the tree selection stay as they were.
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("服务器没有运行，请先启动运行服务器!"));
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("提示"));
  EXPECT_EQ(w.current_page(), page);
  EXPECT_NE(w.tree()->currentItem(), w.item(Node::kNewDirectory));

  QMenu tray;
  w.fill_tray_menu(&tray);
  EXPECT_EQ(menu_texts(tray), (QStringList{QStringLiteral("打开 WEXA 服务器(&B)..."), QStringLiteral("启动 WEXA 服务器(&S)")}));

  page->toggle_button()->click();
  // The button is disabled right after the click, before the event loop has turned at all, which
  // shows the start runs asynchronously.
  EXPECT_FALSE(page->toggle_button()->isEnabled());  // the start is under way
  ASSERT_TRUE(pump_until([&] { return page->status_text() == QStringLiteral("服务器正在运行"); }));
  // The server id fills in after the running state appears, so the test waits separately for it
  // and for the page to stop being busy.
  ASSERT_TRUE(pump_until([&] { return !page->value(Row::kServerId).isEmpty() && !page->busy(); }));
  EXPECT_EQ(page->toggle_button()->text(), QStringLiteral("停止服务器"));
  EXPECT_TRUE(page->value(Row::kServerId).startsWith(QStringLiteral("WEXA")));
  EXPECT_EQ(page->value(Row::kSent), QStringLiteral("0 MB"));
  EXPECT_EQ(page->value(Row::kSendRate), QStringLiteral("0 B/S"));
  EXPECT_EQ(page->value(Row::kFiles), QStringLiteral("0 个"));
  EXPECT_EQ(page->value(Row::kDirectories), QStringLiteral("0 个"));
  EXPECT_TRUE(page->value(Row::kSendLimit).endsWith(QStringLiteral(" KB/S")));
  EXPECT_TRUE(page->value(Row::kConnections).endsWith(QStringLiteral(" 个")));
  EXPECT_FALSE(page->value(Row::kDiskTotal).isEmpty());
  EXPECT_TRUE(w.tray_shows_running());

  // The tray: a checked stop while running; stop, then start again from it.
  w.fill_tray_menu(&tray);
  ASSERT_EQ(tray.actions().size(), 2);
  EXPECT_EQ(tray.actions()[1]->text(), QStringLiteral("停止 WEXA 服务器(&S)"));
  EXPECT_TRUE(tray.actions()[1]->isChecked());
  w.command(cmd::kTrayStop);
  ASSERT_TRUE(pump_until([&] {
    // refresh() is called on every turn, so the stopped state is read again each time rather than
    // waiting for the page to update by itself.
    page->refresh();
    return page->status_text() == QStringLiteral("服务器已停止");
  }));
  EXPECT_FALSE(w.tray_shows_running());
  w.command(cmd::kTrayStart);
  ASSERT_TRUE(pump_until([&] { return w.tray_shows_running() && !w.busy(); }));
  ASSERT_TRUE(pump_until([&] { return page->status_text() == QStringLiteral("服务器正在运行"); }));
}

// Three files of 70000 bytes each are written, and only the .avi one is expected to appear as
// published later.
TEST_F(ManagerWorld, PublishesThroughTheNewDirectoryPage) {
  write_file(media_ + "clip.avi", 70000);
  write_file(media_ + "notes.txt", 70000);
  write_file(media_ + "Sub/inner.mp4", 70000);
  ASSERT_TRUE(start_service());
  MainWindow& w = window();
  ASSERT_TRUE(w.created());
  w.select(Node::kNewDirectory);
  auto* page = qobject_cast<NewDirectoryPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  // The value -2 means no answer has arrived yet; the root refusal reports -1 synchronously, and
  // the other publishes report through the published signal.
  int result = -2;
  QObject::connect(page, &NewDirectoryPage::published, [&](int r) { result = r; });

  // The file system root is refused and the field cleared.
  page->set_folder(QStringLiteral("/"));
  page->publish();
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("磁盘根目录不能发布"));
  EXPECT_TRUE(page->folder()->text().isEmpty());
  EXPECT_EQ(result, -1);
  result = -2;

  page->advert()->setText(QStringLiteral("http://127.0.0.1/ad.html"));
  // The subfolder is published first so that publishing its parent afterwards can be checked to
  // replace it instead of adding a second record.
  page->set_folder(text(media_ + "Sub"));
  page->publish();
  ASSERT_TRUE(pump_until([&] { return result != -2; }));
  ASSERT_EQ(result, kOk);
  ASSERT_EQ(w.directories().size(), 1u);
  EXPECT_EQ(w.directories()[0].path, media_ + "Sub/");

  // The parent takes the child's place: one record, one tree item, one share-list line.
  w.select(Node::kNewDirectory);
  page = qobject_cast<NewDirectoryPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  result = -2;
  QObject::connect(page, &NewDirectoryPage::published, [&](int r) { result = r; });
  page->set_folder(text(media_));
  page->publish();
  ASSERT_TRUE(pump_until([&] { return result != -2; }));
  EXPECT_EQ(result, kOk);
  ASSERT_EQ(w.directories().size(), 1u);
  EXPECT_EQ(w.directories()[0].path, media_);
  EXPECT_EQ(w.directories()[0].name, "Media");
  QTreeWidgetItem* list = w.item(Node::kDirectoryList);
  ASSERT_EQ(list->childCount(), 1);
  EXPECT_EQ(list->child(0)->text(0), QStringLiteral("Media"));
  // Each share-list line has the form "files|state|path|name|" ending in CRLF, with state 0 while
  // published.
  EXPECT_EQ(read_text(app().share_list_path()), "files|0|" + media_ + "|Media|\r\n");

  // A folder inside a published one is refused without a word.
  w.select(Node::kNewDirectory);
  page = qobject_cast<NewDirectoryPage*>(w.current_page());
  result = -2;
  QObject::connect(page, &NewDirectoryPage::published, [&](int r) { result = r; });
  // The prompt count is taken before publishing so the test can prove that the refusal shows no
  // message box.
  const size_t messages = prompter_.shown.size();
  page->set_folder(text(media_ + "Sub"));
  page->publish();
  ASSERT_TRUE(pump_until([&] { return result != -2; }));
  EXPECT_EQ(result, kPublishRefused);
  EXPECT_EQ(prompter_.shown.size(), messages);
  EXPECT_EQ(w.directories().size(), 1u);

  // The file list: the folder, the published media file; not the text file.
  w.select_directory(media_);
  FileListPage* files = w.file_list_page();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(w.current_page(), files);
  auto published_row = [&] {
    for (const auto& r : files->rows())
      if (r.name == "clip.avi") return r.listed && r.entry.published;
    return false;
  };
  // The list is requested again whenever it is idle without a published clip.avi row, because the
  // server may publish the file after the first listing.
  ASSERT_TRUE(pump_until([&] {
    if (!files->busy() && !published_row()) files->list();
    return !files->busy() && published_row();
  })) << prompter_.last_text().toStdString() << " rows " << files->rows().size() << " "
      << (files->rows().empty() ? "" : files->rows().back().name + " " + std::to_string(files->rows().back().listed));
  EXPECT_TRUE(files->title().startsWith(text(media_.substr(0, media_.size() - 1)) + " ("));
  ASSERT_EQ(files->rows().size(), 2u);
  EXPECT_TRUE(files->rows()[0].folder);
  EXPECT_EQ(files->rows()[0].name, "Sub");
  ReportList* view = files->list_view();
  QTreeWidgetItem* clip = view->findItems(QStringLiteral("clip.avi"), Qt::MatchExactly).value(0);
  ASSERT_NE(clip, nullptr);
  // A size of 70000 bytes / 1024 = 68.36 is shown truncated as "68 KB".
  EXPECT_EQ(clip->text(FileListPage::kSize), QStringLiteral("68 KB"));
  EXPECT_EQ(clip->text(FileListPage::kPublished), QStringLiteral("已发布"));
  EXPECT_EQ(clip->text(FileListPage::kKind), QStringLiteral("文件"));
  EXPECT_FALSE(clip->text(FileListPage::kTaskState).isEmpty());
  EXPECT_TRUE(w.tree()->isEnabled());

  // A file row: its hash to the clipboard, its path as the title on a double click; unpublished
  // (its task removed) and published again, the list following each time.
  auto clip_index = [&] {
    for (size_t i = 0; i < files->rows().size(); ++i)
      if (files->rows()[i].name == "clip.avi") return static_cast<int>(i);
    return -1;
  };
  const int c = clip_index();
  ASSERT_GE(c, 0);
  files->row_command(cmd::kCopyHash, c);
  const QString hash = QApplication::clipboard()->text();
  // The hash is 20 bytes, so its upper-case hex form is 40 characters long.
  EXPECT_EQ(hash.size(), 40);
  EXPECT_EQ(hash, text(hex_upper(files->rows()[static_cast<size_t>(c)].entry.hash.data(), 20)));
  files->open_row(c);
  EXPECT_EQ(files->title(), text(media_ + "clip.avi"));
  files->row_command(cmd::kUnpublish, c);
  ASSERT_TRUE(pump_until([&] { return !files->busy() && clip_index() >= 0 && !published_row(); }));
  // The index is looked up again because relisting may reorder or rebuild the rows.
  files->row_command(cmd::kRepublish, clip_index());
  ASSERT_TRUE(pump_until([&] {
    if (!files->busy() && !published_row()) files->list();
    return !files->busy() && published_row();
  }));

  // Into the subfolder by a double click, and back up (never above the directory).
  files->open_row(0);
  ASSERT_TRUE(pump_until([&] { return !files->busy() && files->current_folder() == media_ + "Sub/"; }));
  files->go_up();
  ASSERT_TRUE(pump_until([&] { return !files->busy() && files->current_folder() == media_; }));
  // At the directory's own root, go_up leaves the folder unchanged at once, so no waiting is
  // needed.
  files->go_up();
  EXPECT_EQ(files->current_folder(), media_);

  // The directory's commands: unpublish marks it 1, re-publish 0, delete removes it.
  w.tree()->setCurrentItem(list->child(0));
  ASSERT_TRUE(pump_until([&] { return !files->busy(); }));
  w.directory_command(cmd::kUnpublishDirectory);
  // After unpublishing, the record's state becomes 1, and the share list is rewritten with that
  // same state.
  ASSERT_TRUE(pump_until([&] { return !w.busy() && w.directories()[0].state == 1; }));
  EXPECT_EQ(read_text(app().share_list_path()), "files|1|" + media_ + "|Media|\r\n");
  w.directory_command(cmd::kRepublishDirectory);
  ASSERT_TRUE(pump_until([&] { return !w.busy() && w.directories()[0].state == 0; }));
  ASSERT_TRUE(pump_until([&] { return !files->busy(); }));
  w.tree()->setCurrentItem(list->child(0));
  w.directory_command(cmd::kAntiLeechOn);
  ASSERT_TRUE(pump_until([&] { return !w.busy(); }));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("开启防盗链设置成功！"));
  w.tree()->setCurrentItem(list->child(0));
  w.directory_command(cmd::kDeleteDirectory);
  ASSERT_TRUE(pump_until([&] { return !w.busy() && w.directories().empty(); }));
  EXPECT_EQ(list->childCount(), 0);
  // Deleting the last directory leaves the share list file empty instead of removing it.
  EXPECT_EQ(read_text(app().share_list_path()), "");
}

TEST_F(ManagerWorld, UnpublishedFilesPageFindsANewFileAndPublishesIt) {
  write_file(media_ + "first.avi", 70000);
  ASSERT_TRUE(start_service());
  MainWindow& w = window();
  bool done = false;
  w.publish_directory(media_, "", true, [&](int r) {
    EXPECT_EQ(r, kOk);
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done; }));
  // Added on disk after publishing, one level down.
  write_file(media_ + "Later/second.mp4", 80000);

  w.select(Node::kUnpublished);
  auto* page = qobject_cast<UnpublishedFilesPage*>(w.current_page());
  ASSERT_NE(page, nullptr);
  // The search runs off the UI thread; the tree waits for it.
  EXPECT_TRUE(page->busy());
  EXPECT_FALSE(w.tree()->isEnabled());
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }));
  EXPECT_TRUE(w.tree()->isEnabled());
  ReportList* view = page->list_view();
  ASSERT_EQ(view->topLevelItemCount(), 1);
  QTreeWidgetItem* row = view->topLevelItem(0);
  EXPECT_EQ(row->text(0), QStringLiteral("second.mp4"));
  // A size of 80000 bytes / 1024 = 78.1 is shown as "78 KB", and the folder column keeps its
  // trailing slash.
  EXPECT_EQ(row->text(1), QStringLiteral("78 KB"));
  EXPECT_EQ(row->text(2), text(media_ + "Later/"));

  bool removed = false;
  QObject::connect(page, &UnpublishedFilesPage::rowRemoved, [&] { removed = true; });
  page->publish_file(row);
  ASSERT_TRUE(pump_until([&] { return removed; }));
  EXPECT_EQ(view->topLevelItemCount(), 0);
  uint32_t count = 0;
  ASSERT_TRUE(pump_until([&] {
    // The server is polled until it counts the one newly published file under Later/.
    return app().client().count_published(media_ + "Later/", &count) == kOk && count == 1;
  }));

  // Deleting a file asks first; OK deletes it from the disk and the row goes.
  write_file(media_ + "unwanted.mov", 90000);
  page->start_search();
  ASSERT_TRUE(pump_until([&] { return !page->busy(); }));
  ASSERT_EQ(view->topLevelItemCount(), 1);
  removed = false;
  // RecordingPrompter returns this answer for any box that is not OK-only, so Cancel must leave
  // the file on disk.
  prompter_.answer = PromptAnswer::kCancel;
  page->delete_file(view->topLevelItem(0));
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("确认"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("确认删除 unwanted.mov 文件吗？"));
  EXPECT_TRUE(std::filesystem::exists(media_ + "unwanted.mov"));
  prompter_.answer = PromptAnswer::kOk;
  page->delete_file(view->topLevelItem(0));
  EXPECT_FALSE(std::filesystem::exists(media_ + "unwanted.mov"));
  ASSERT_TRUE(pump_until([&] { return removed; }));
  EXPECT_EQ(view->topLevelItemCount(), 0);
}

// Real manager processes are started here, and the first counts as up only once it holds the
// instance lock and its window can be found.
TEST_F(ManagerWorld, SecondManagerActivatesTheFirstAndKillRdClosesIt) {
  auto& first = spawn(WEXA_MANAGER_BIN, {});
  ASSERT_TRUE(pump_until([] { return instance_lock_held(kManagerMutexName) && find_window(kManagerWindowClass, 500); }));
  // The second start ends at once and leaves the first running.
  auto& second = spawn(WEXA_MANAGER_BIN, {});
  // The second manager exits with code 0 at once, while the first stays running.
  EXPECT_EQ(ended(second), 0);
  EXPECT_TRUE(first.running());
  // "start " is not the command word: it is a normal start, and so a second manager too.
  auto& third = spawn(WEXA_MANAGER_BIN, {"start", ""});
  EXPECT_EQ(ended(third), 0);
  EXPECT_TRUE(first.running());

  // The stop tool ends the first manager with code 0 and releases the instance lock.
  auto& killrd = spawn(WEXA_KILLRD_BIN, {"stop"});
  EXPECT_EQ(ended(killrd), 0);
  EXPECT_EQ(ended(first), 0);
  EXPECT_FALSE(instance_lock_held(kManagerMutexName));
}

// The installer's start and the uninstall are run through the same commands, and afterwards no
// registry key, menu entry or service record may remain.
TEST_F(ManagerWorld, UninstallWithYesLeavesNothingBehind) {
  Registry registry;
  const std::string manager_path = program_ + "WexaManager";
  // "start" as the installer runs it: entries written, the registered server started.
  ASSERT_TRUE(run_start_command(registry, manager_path));
  EXPECT_EQ(service_state(), ServiceState::kRunning);
  std::string v;
  ASSERT_EQ(registry.read_string(RegistryRoot::kLocalMachine, kUninstallKey, "UninstallString", &v), RegistryError::kOk);
  EXPECT_EQ(v, manager_path + " uninstall");
  const std::string apps = applications_folder();
  EXPECT_TRUE(std::filesystem::exists(apps + kMenuEntry));
  EXPECT_TRUE(std::filesystem::exists(apps + kUninstallMenuEntry));
  // What the manager itself writes.
  registry.write_string(RegistryRoot::kLocalMachine, "Software\\WexaServer\\install", "installpath", program_);
  registry.write_string(RegistryRoot::kLocalMachine, "Software\\WexaServer\\Option", "player", "Y");
  registry.write_string(RegistryRoot::kLocalMachine, "Software\\WexaServer\\Option", "ShareFilesList.share", "x");
  auto& manager = spawn(WEXA_MANAGER_BIN, {});
  ASSERT_TRUE(pump_until([] { return find_window(kManagerWindowClass, 500); }));

  const UninstallPlaces places{program_, apps, kFixedInstallFolder};
  prompter_.answer = PromptAnswer::kNo;
  // Answering No returns false and removes nothing.
  EXPECT_FALSE(run_uninstall(prompter_, registry, places));
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("卸载WEXA 服务器"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("确实要卸载 WEXA 服务器吗？"));
  EXPECT_TRUE(std::filesystem::exists(apps + kMenuEntry));

  prompter_.answer = PromptAnswer::kYes;
  EXPECT_TRUE(run_uninstall(prompter_, registry, places));
  EXPECT_EQ(prompter_.last_caption(), QStringLiteral("成功"));
  EXPECT_EQ(prompter_.last_text(), QStringLiteral("WEXA 服务器已经成功卸载"));
  // A successful uninstall also closes the running manager, which exits with code 0.
  EXPECT_EQ(ended(manager), 0);
  EXPECT_FALSE(std::filesystem::exists(apps + kMenuEntry));
  EXPECT_FALSE(std::filesystem::exists(apps + kUninstallMenuEntry));
  // Each key is expected to be gone, including the parent key and the uninstall entry.
  for (const char* key : {"Software\\WexaServer\\install", "Software\\WexaServer\\Option", "Software\\WexaServer",
                          kUninstallKey})
    EXPECT_EQ(registry.open_key(RegistryRoot::kLocalMachine, key), RegistryError::kNotFound) << key;
  // The service stops and, marked for deletion, its record goes.
  ASSERT_TRUE(pump_until([] { return !ServerService().exists(); }));
}

}  // namespace
}  // namespace wexa::manager::ui::test
