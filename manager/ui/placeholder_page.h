// Stands in for the pages of link export, forwarding, options, IP rules and statistics until
// they are built: their tree items exist and say so.
#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace wexa::manager::ui {

class PlaceholderPage : public QWidget {
  Q_OBJECT

 public:
  explicit PlaceholderPage(const QString& title, QWidget* parent = nullptr) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    auto* heading = new QLabel(title);
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    l->addWidget(heading);
    l->addWidget(new QLabel(QStringLiteral("此功能将在后续版本中提供。")));
    l->addStretch();
  }
};

}  // namespace wexa::manager::ui
