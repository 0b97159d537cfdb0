// "统计管理": the server's daily, weekly, monthly and rare-file rankings read from its log
// folder, as a table and as a bar chart of the bytes sent beside it; "导出" writes the rows
// to "exfile.txt" and opens it.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "manager/core/statistics_view.h"

class QDateEdit;
class QPushButton;
class QRadioButton;

namespace wexa::manager::ui {

class MainWindow;
class ReportList;

// The ranking's first files as horizontal bars, longest for the most sent.
class StatsChart : public QWidget {
  Q_OBJECT

 public:
  explicit StatsChart(QWidget* parent = nullptr);
  void set_bars(std::vector<StatsBar> bars);
  const std::vector<StatsBar>& bars() const { return bars_; }
  QSize sizeHint() const override { return {230, 200}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<StatsBar> bars_;
};

class StatisticsPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr size_t kChartBars = 10;

  explicit StatisticsPage(MainWindow& window);

  QDateEdit* date() const { return date_; }
  // The view's radio: 日期统计, 周统计, 月统计, 冷门统计.
  QRadioButton* view_button(StatsView v) const { return views_[static_cast<int>(v)]; }
  ReportList* list_view() const { return list_; }
  StatsChart* chart() const { return chart_; }
  // The file "确定" read last (shown under the list).
  const std::string& file() const { return file_; }

  // "确定": the file of the picked view and date into the list and the chart.
  void show_ranking();
  // "导出": the rows into "exfile.txt" in the installation folder, opened by the desktop.
  void export_rows();

 private:
  MainWindow& window_;
  QDateEdit* date_ = nullptr;
  QRadioButton* views_[4] = {};
  ReportList* list_ = nullptr;
  StatsChart* chart_ = nullptr;
  std::vector<StatsRow> rows_;
  std::string file_;
};

}  // namespace wexa::manager::ui
