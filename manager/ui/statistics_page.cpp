/*
 * Shows the server's traffic ranking for a chosen day and view as a sortable list beside a bar
 * chart, and exports it as text. show_ranking builds the ranking file's path from the settings,
 * the date and the checked view, parses the file into rows_, and feeds both the list and
 * StatsChart. export_rows writes whatever rows_ last held. StatsChart only paints the bars it was
 * last given.
 */
#include "manager/ui/statistics_page.h"

#include <QDateEdit>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "manager/core/settings.h"
#include "manager/core/text_file.h"
#include "manager/ui/main_window.h"
#include "manager/ui/report_list.h"

namespace wexa::manager::ui {

StatsChart::StatsChart(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(160);
  // The chart is filled with the palette's base colour so it matches the list beside it.
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
}

void StatsChart::set_bars(std::vector<StatsBar> bars) {
  bars_ = std::move(bars);
  // update() only schedules a repaint; the bars are drawn in paintEvent.
  update();
}

void StatsChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFontMetrics fm(font());
  const int margin = 6;
  const int line = fm.height();
  p.setPen(palette().color(QPalette::Text));
  p.drawText(margin, margin + fm.ascent(), QStringLiteral("发送量(M) 排行"));
  // With no bars, only the title and a placeholder line are drawn.
  if (bars_.empty()) {
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(margin, margin + line + fm.ascent() + 4, QStringLiteral("没有统计数据"));
    return;
  }
  double top = 0;
  // The largest sent figure sets the full bar length.
  for (const StatsBar& b : bars_) top = std::max(top, b.sent_mb);
  // Each file: its name on one line, its bar with the figure below it.
  const int slot = 2 * line + 6;
  const int width = std::max(10, this->width() - 2 * margin);
  int y = margin + line + 6;
  for (const StatsBar& b : bars_) {
    // A bar that would run past the bottom edge is dropped, along with every bar after it.
    if (y + slot > height()) break;
    p.setPen(palette().color(QPalette::Text));
    p.drawText(margin, y + fm.ascent(), fm.elidedText(text(b.label), Qt::ElideMiddle, width));
    // Below 10 MB the figure keeps one decimal, otherwise none: 3.4 shows as "3.4" and 12.6 as
    // "13".
    const QString figure = QString::number(b.sent_mb, 'f', b.sent_mb < 10 ? 1 : 0);
    const int room = std::max(10, width - fm.horizontalAdvance(figure) - 6);
    // Bars scale to the room left beside the figure, with a minimum of 2 pixels. For example, with
    // 100 pixels of room and a top value of 50, a file with 25 MB gets 50 pixels. When every
    // figure is 0, all bars are 2 pixels.
    const int len = top > 0 ? std::max(2, static_cast<int>(room * (b.sent_mb / top))) : 2;
    const QRect bar(margin, y + line + 1, len, line - 3);
    p.fillRect(bar, palette().color(QPalette::Highlight));
    p.drawText(bar.right() + 4, y + line + fm.ascent() - 1, figure);
    y += slot;
  }
}

StatisticsPage::StatisticsPage(MainWindow& window) : window_(window) {
  date_ = new QDateEdit;
  date_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  date_->setCalendarPopup(true);
  // Yesterday: the most recent day whose ranking the server has written.
  date_->setDate(QDate::currentDate().addDays(-1));
  const char* names[4] = {"日期统计", "周统计", "月统计", "冷门统计"};
  // Button i stands for StatsView value i. The first button starts checked, matching the default
  // kDaily in show_ranking.
  for (int i = 0; i < 4; ++i) views_[i] = new QRadioButton(QString::fromUtf8(names[i]));
  views_[0]->setChecked(true);
  auto* show = new QPushButton(QStringLiteral("确定"));
  auto* out = new QPushButton(QStringLiteral("导出"));

  list_ = new ReportList;
  list_->setHeaderLabels({QStringLiteral("序号"), QStringLiteral("发送量(M)"), QStringLiteral("大小(M)"),
                          QStringLiteral("来源数"), QStringLiteral("点击量"), QStringLiteral("文件路径")});
  for (int c = 0; c < 5; ++c) list_->setColumnWidth(c, 80);
  list_->setColumnWidth(5, 250);
  chart_ = new StatsChart;

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("选择流量日期：")));
  top->addWidget(date_);
  for (QRadioButton* r : views_) top->addWidget(r);
  top->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(show);
  buttons->addWidget(out);
  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(list_);
  split->addWidget(chart_);
  split->setStretchFactor(0, 3);
  // The list gets three parts of the width and the chart one.
  split->setStretchFactor(1, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addLayout(buttons);
  all->addWidget(split, 1);

  connect(show, &QPushButton::clicked, this, &StatisticsPage::show_ranking);
  connect(out, &QPushButton::clicked, this, &StatisticsPage::export_rows);
}

void StatisticsPage::show_ranking() {
  StatsView view = StatsView::kDaily;
  for (int i = 0; i < 4; ++i)
    if (views_[i]->isChecked()) view = static_cast<StatsView>(i);
  const QDate d = date_->date();
  const std::string folder = stats_folder(server_folder(window_.app().settings(), window_.app().program_folder()));
  file_ = folder + stats_file_name(view, Date{d.year(), d.month(), d.day()});
  std::string content;
  // The rows are cleared first, so a missing or unreadable file leaves both the list and the chart
  // empty.
  rows_.clear();
  // A ranking not written (yet) is an empty list, without a message.
  if (read_text_file(file_, &content)) rows_ = parse_stats(content);
  list_->clear();
  QList<QTreeWidgetItem*> items;
  for (const StatsRow& r : rows_)
    items << new ReportItem(QStringList{text(r.position), text(r.sent_mb), text(r.size_mb), text(r.sources),
                                        text(r.hits), text(r.path)});
  list_->addTopLevelItems(items);
  chart_->set_bars(stats_bars(rows_, kChartBars));
}

void StatisticsPage::export_rows() {
  // The export goes to a fixed name in the install folder. If no ranking has been shown, it
  // exports an empty rows_.
  const std::string path = window_.app().install_folder() + "exfile.txt";
  if (!write_text_file(path, stats_export(rows_))) {
    window_.app().prompter().hint(this, QStringLiteral("无法写入导出文件 %1，请检查该目录的写权限。").arg(text(path)));
    return;
  }
  // The file is opened only after a successful write.
  window_.app().open_document(text(path));
}

}  // namespace wexa::manager::ui
