// Renders every page of the manager's window to PNG files, offscreen, against the server and
// the settings of the environment it runs in (scripts/screenshots.sh prepares both).
//   manager_screenshots <output folder> <program folder> [media folder]
// With a media folder, the service is started and the folder published first; the share list
// is kept in the media folder's parent.
#include <QApplication>
#include <QFont>
#include <QTreeWidget>

#include <cstdio>
#include <string>

#include "manager/ui/file_list_page.h"
#include "manager/ui/main_window.h"
#include "manager/ui/report_list.h"
#include "manager/ui/statistics_page.h"
#include "manager/ui/unpublished_files_page.h"
#include "platform/ticks.h"

using namespace wexa;
using namespace wexa::manager::ui;

namespace {

// Answers every box with OK and says what it was.
class PrintingPrompter : public Prompter {
 public:
  PromptAnswer ask(QWidget*, PromptIcon, const QString& caption, const QString& text, PromptButtons) override {
    std::printf("message: %s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    return PromptAnswer::kOk;
  }
};

void settle(MainWindow& w, uint32_t ms = 1500) {
  const uint32_t start = tick_count();
  while (tick_count() - start < ms || !w.tree()->isEnabled()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    sleep_ms(10);
    if (tick_count() - start > 30000) break;
  }
}

bool save(MainWindow& w, const std::string& folder, const char* name) {
  const std::string path = folder + name + ".png";
  const bool ok = w.grab().save(QString::fromStdString(path));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: manager_screenshots <output folder> <program folder> [media folder]\n");
    return 2;
  }
  QApplication app(argc, argv);
  apply_manager_font();
  std::string out = argv[1];
  if (out.back() != '/') out += '/';
  std::string program = argv[2];
  if (program.back() != '/') program += '/';

  PrintingPrompter prompter;
  ManagerApp manager({program, &prompter, [](const QString&) { return true; }, 0});
  // The share list of this run lives beside its media, not in the program folder.
  if (argc == 4) {
    std::string work = argv[3];
    while (work.size() > 1 && work.back() == '/') work.pop_back();
    manager.settings().write_string(wexa::manager::kInstallKey, "installpath", work.substr(0, work.rfind('/') + 1));
  }
  MainWindow w(manager);
  if (!w.created()) return 1;
  w.show();
  if (argc == 4) {
    if (!w.running() && !manager.service().start_and_wait()) return 1;
    manager.client().connect();
    bool done = false;
    std::string media = argv[3];
    if (media.back() != '/') media += '/';
    w.publish_directory(media, "http://127.0.0.1/ad.html", true, [&done](int r) {
      std::printf("publish: %d\n", r);
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  w.select(Node::kServer);
  settle(w, 2500);
  bool ok = save(w, out, "status");
  w.select(Node::kNewDirectory);
  settle(w);
  ok &= save(w, out, "new-directory");
  if (!w.directories().empty()) {
    w.select_directory(w.directories()[0].path);
    settle(w, 2500);
    ok &= save(w, out, "file-list");
    // The properties panel of the first file.
    FileListPage* files = w.file_list_page();
    files->row_command(cmd::kProperties, -1);
    for (int i = 0; i < files->list_view()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = files->list_view()->topLevelItem(i);
      if (it->text(FileListPage::kKind) == QStringLiteral("文件")) {
        files->list_view()->setCurrentItem(it);
        break;
      }
    }
    settle(w);
    ok &= save(w, out, "file-properties");
    files->row_command(cmd::kProperties, -1);
  }
  w.select(Node::kUnpublished);
  settle(w, 2500);
  ok &= save(w, out, "unpublished-files");
  w.select(Node::kIpRules);
  settle(w);
  ok &= save(w, out, "ip-rules");
  w.select(Node::kOptions);
  settle(w);
  ok &= save(w, out, "options");
  w.select(Node::kStatistics);
  if (auto* stats = qobject_cast<StatisticsPage*>(w.current_page())) stats->show_ranking();
  settle(w);
  ok &= save(w, out, "statistics");
  w.select(Node::kRequested);
  settle(w);
  ok &= save(w, out, "requested-files");
  w.select(Node::kOnlineUsers);
  settle(w);
  ok &= save(w, out, "online-users");
  w.select(Node::kExport);
  settle(w);
  ok &= save(w, out, "export");
  w.select(Node::kForward);
  settle(w);
  ok &= save(w, out, "forward");
  return ok ? 0 : 1;
}
