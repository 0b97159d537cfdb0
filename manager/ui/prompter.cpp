/*
 * Implements the prompter's shared hint box and its QMessageBox form. Each prompt becomes a modal
 * box whose icon, buttons and default button follow the requested enums, and the button that
 * closes it maps back to a PromptAnswer.
 */
#include "manager/ui/prompter.h"

#include <QMessageBox>

namespace wexa::manager::ui {

void Prompter::hint(QWidget* parent, const QString& text) {
  ask(parent, PromptIcon::kInformation, QStringLiteral("提示"), text, PromptButtons::kOk);
}

// exec() blocks until the box closes. A yes/no box defaults to No, so Enter refuses, while an
// OK/Cancel box takes Enter as OK.
PromptAnswer DialogPrompter::ask(QWidget* parent, PromptIcon icon, const QString& caption,
                                 const QString& text, PromptButtons buttons) {
  QMessageBox box(parent);
  box.setWindowTitle(caption);
  box.setText(text);
  switch (icon) {
    case PromptIcon::kInformation: box.setIcon(QMessageBox::Information); break;
    case PromptIcon::kWarning: box.setIcon(QMessageBox::Warning); break;
    case PromptIcon::kError: box.setIcon(QMessageBox::Critical); break;
    case PromptIcon::kQuestion: box.setIcon(QMessageBox::Question); break;
  }
  switch (buttons) {
    case PromptButtons::kOk:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case PromptButtons::kYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::No);
      break;
    case PromptButtons::kOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Yes: return PromptAnswer::kYes;
    case QMessageBox::No: return PromptAnswer::kNo;
    case QMessageBox::Ok: return PromptAnswer::kOk;
    // Any other result, such as closing the box with Escape or the title bar, counts as the
    // refusing answer: kNo for a yes/no box and kCancel otherwise.
    default: return buttons == PromptButtons::kYesNo ? PromptAnswer::kNo : PromptAnswer::kCancel;
  }
}

}  // namespace wexa::manager::ui
