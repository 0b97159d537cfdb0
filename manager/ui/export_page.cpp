/*
 * Builds the export page: a choice of link form, four export conditions each with its own
 * controls, and a button that runs the export. The constructor lays out the widgets and wires the
 * clicks: condition radios go through set_condition, and form radios set form_ directly.
 * run_export reads the chosen condition's controls into a SearchQuery. It then hands a worker the
 * query, the link server, the path and the form. The worker searches under the application's
 * global lock, renders the links and writes the file. The callback it returns re-enables the
 * button, reports a problem or opens the file, and emits exported.
 */
#include "manager/ui/export_page.h"

#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <mutex>

#include "manager/core/text_file.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

// Only http_ starts checked, matching form_'s initial kHttp; no condition radio is checked until
// the set_condition call at the end.
ExportPage::ExportPage(MainWindow& window) : window_(window) {
  http_ = new QRadioButton(QStringLiteral("HTTP://播放形式(推荐)"));
  rtsp_ = new QRadioButton(QStringLiteral("RTSP://播放形式(目前仅支持W播)"));
  http_->setChecked(true);
  const char* names[4] = {"按目录导出", "按时间范围导出", "搜索关键字导出", "导出所有"};
  // The radios are stored in Condition order, so conditions_[i] belongs to condition i + 1;
  // set_condition and the click handlers rely on this offset.
  for (int i = 0; i < 4; ++i) conditions_[i] = new QRadioButton(QString::fromUtf8(names[i]));
  directories_ = window_.new_directory_list();
  start_ = new QDateEdit(QDate::currentDate());
  end_ = new QDateEdit(QDate::currentDate());
  // Both pickers start at today, so a time export left unchanged covers a single publish day.
  for (QDateEdit* d : {start_, end_}) {
    d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    d->setCalendarPopup(true);
  }
  keyword_ = new QLineEdit;
  keyword_->setMaxLength(259);
  keyword_->setPlaceholderText(QStringLiteral("输入搜索关键字(文件夹/文件)"));
  export_ = new QPushButton(QStringLiteral("确定导出"));

  auto* forms = new QGroupBox(QStringLiteral("链接形式"));
  auto* fl = new QHBoxLayout(forms);
  fl->addWidget(http_);
  fl->addWidget(rtsp_);
  fl->addStretch();
  auto* how = new QGroupBox(QStringLiteral("导出条件"));
  auto* g = new QGridLayout(how);
  g->addWidget(conditions_[0], 0, 0);
  g->addWidget(new QLabel(QStringLiteral("导出的目录")), 0, 1);
  g->addWidget(directories_, 1, 0, 1, 4);
  g->addWidget(conditions_[1], 2, 0);
  g->addWidget(new QLabel(QStringLiteral("开始时间")), 2, 1);
  g->addWidget(start_, 2, 2);
  g->addWidget(new QLabel(QStringLiteral("结束时间")), 3, 1);
  g->addWidget(end_, 3, 2);
  g->addWidget(conditions_[2], 4, 0);
  g->addWidget(keyword_, 4, 1, 1, 3);
  g->addWidget(conditions_[3], 5, 0);
  g->setColumnStretch(3, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(export_);
  auto* all = new QVBoxLayout(this);
  all->addWidget(forms);
  all->addWidget(how, 1);
  all->addLayout(bottom);

  // Each click passes i + 1; for example, the third radio (i = 2) selects kByKeyword = 3.
  for (int i = 0; i < 4; ++i)
    connect(conditions_[i], &QRadioButton::clicked, this, [this, i] { set_condition(i + 1); });
  connect(http_, &QRadioButton::clicked, this, [this] { form_ = LinkForm::kHttp; });
  connect(rtsp_, &QRadioButton::clicked, this, [this] { form_ = LinkForm::kRtsp; });
  connect(export_, &QPushButton::clicked, this, &ExportPage::run_export);
  // Going through set_condition, rather than relying on condition_'s default, checks the first
  // radio and enables only the directory tree at start.
  set_condition(kByDirectory);
}

ExportPage::~ExportPage() = default;

void ExportPage::set_condition(int condition) {
  // Values such as 0 or 5 are ignored, which keeps condition - 1 a valid index into conditions_.
  if (condition < kByDirectory || condition > kAll) return;
  condition_ = condition;
  conditions_[condition - 1]->setChecked(true);
  // Only the chosen condition's controls stay enabled; kAll enables none of them.
  directories_->setEnabled(condition == kByDirectory);
  start_->setEnabled(condition == kByTime);
  end_->setEnabled(condition == kByTime);
  keyword_->setEnabled(condition == kByKeyword);
}

// Checking a radio in code does not emit clicked, so form_ is set here explicitly rather than
// through the radio handlers.
void ExportPage::set_form(LinkForm form) {
  form_ = form;
  if (form == LinkForm::kHttp) http_->setChecked(true);
  if (form == LinkForm::kRtsp) rtsp_->setChecked(true);
}

// The path is formed by plain concatenation; no separator is added between the folder and
// kExportFile.
std::string ExportPage::export_path() { return window_.app().install_folder() + kExportFile; }

void ExportPage::run_export() {
  // A click while a job runs is dropped; the button also stays disabled until the job's callback
  // runs.
  if (job_.running()) return;
  SearchQuery q;
  switch (condition_) {
    case kByDirectory: {
      const QList<QTreeWidgetItem*> chosen = directories_->selectedItems();
      if (chosen.isEmpty()) return;  // nothing chosen: nothing happens
      // Only the first selected item is used, and its column-1 text becomes the folder.
      q.folder = bytes(chosen.front()->text(1));
      break;
    }
    case kByTime:
      // The publish day runs from 08:00 to 07:59:59 of the next day, local time.
      q.from = static_cast<uint32_t>(QDateTime(start_->date(), QTime(8, 0, 0)).toSecsSinceEpoch());
      // For a start and end both on day D, the range is D 08:00:00 to D+1 07:59:59 local time,
      // converted to seconds and narrowed to 32 bits.
      q.to = static_cast<uint32_t>(QDateTime(end_->date().addDays(1), QTime(7, 59, 59)).toSecsSinceEpoch());
      break;
    case kByKeyword: q.keyword = bytes(keyword_->text()); break;
    // kAll sends the query with none of these fields set.
    default: break;
  }
  ManagerApp& app = window_.app();
  // The options are read here, on the UI thread, before the worker writes the file.
  const LinkServer server = link_server(read_identity(app.settings(), own_address_text));
  const std::string path = export_path();
  // Everything the worker needs is copied now, so later changes to the radios or options cannot
  // affect a running export.
  const LinkForm form = form_;
  // The button comes back in both callbacks, after a failed query and after a write.
  export_->setEnabled(false);
  job_.start([this, &app, q, server, path, form]() -> BackgroundJob::Then {
    // The lock is held for the whole search and file write, so this job runs one at a time with
    // other jobs that take the same lock.
    std::lock_guard<std::recursive_mutex> g(app.global_lock());
    std::vector<uint8_t> buffer(kReplyBuffer);
    ListExtent extent;
    // Only the first extent.stored bytes of the buffer are rendered into links.
    if (app.client().search(q, buffer, &extent) != kOk) {
      return [this] {  // a failed query writes nothing and says nothing
        export_->setEnabled(true);
        emit exported(false);
      };
    }
    // A domain identity without a domain leaves the file empty.
    const std::string links =
        server.refusal ? std::string() : export_links(std::span(buffer.data(), extent.stored), form, server);
    std::string why;
    // On failure, why receives the reason, which the prompt shows beside the path.
    const bool written = write_text_file(path, links, &why);
    return [this, &app, server, path, written, why] {
      export_->setEnabled(true);
      if (!written)
        app.prompter().hint(this, QStringLiteral("无法写入导出文件 %1：%2").arg(text(path), text(why)));
      else if (server.refusal)
        app.prompter().hint(this, QString::fromUtf8(server.refusal));
      else
        app.open_document(text(path));
      // The result is true only when the file was written and there was no refusal, even though
      // the refusal case still writes an empty file.
      emit exported(written && !server.refusal);
    };
  });
}

}  // namespace wexa::manager::ui
