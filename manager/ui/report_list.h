// The manager's report lists: a click on a column header sorts by it, ascending for a new
// column and reversed on a second click; cells compare as numbers, dates or text (the core's
// rule).
#pragma once

#include <QHeaderView>
#include <QTreeWidget>

#include "manager/core/media_format.h"
#include "manager/ui/manager_app.h"

namespace wexa::manager::ui {

class ReportItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    const int c = treeWidget() ? treeWidget()->sortColumn() : 0;
    return compare_cells(bytes(text(c)), bytes(other.text(c))) < 0;
  }
};

class ReportList : public QTreeWidget {
  Q_OBJECT

 public:
  explicit ReportList(QWidget* parent = nullptr) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAllColumnsShowFocus(true);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    connect(header(), &QHeaderView::sectionClicked, this, [this](int c) {
      sort_.click(c);
      const Qt::SortOrder o = sort_.ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
      sortItems(c, o);
      header()->setSortIndicatorShown(true);
      header()->setSortIndicator(c, o);
    });
  }

 private:
  SortState sort_;
};

}  // namespace wexa::manager::ui
