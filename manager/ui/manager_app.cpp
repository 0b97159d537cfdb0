#include "manager/ui/manager_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QUrl>

#include "manager/core/share_list.h"

// The icons are compiled into this static library; the program has to ask for them.
static void load_icons() { Q_INIT_RESOURCE(manager_ui); }

namespace wexa::manager::ui {

ManagerApp::ManagerApp(ManagerSetup setup)
    : setup_(std::move(setup)),
      prompter_(setup_.prompter ? setup_.prompter : &dialog_prompter_),
      registry_access_(registry_),
      store_(registry_access_) {
  load_icons();
  ControlClient::Options o;
  o.port = setup_.control_port;
  // The list pages ask before they send: a stopped service has nobody to answer.
  o.service_running = [this] { return service_.state() == ServiceState::kRunning; };
  client_ = std::make_unique<ControlClient>(std::move(o));
}

std::string ManagerApp::install_folder() {
  return wexa::manager::install_folder(store_, setup_.program_folder);
}

void apply_manager_font() {
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Noto Serif CJK SC")});
  font.setPixelSize(12);
  QApplication::setFont(font);
}

bool ManagerApp::open_document(const QString& path) {
  if (setup_.open_document) return setup_.open_document(path);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace wexa::manager::ui
