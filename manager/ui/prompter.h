// Every message box of the manager goes through one Prompter, so that a test can read the
// exact text and caption and give the answer an operator would.
#pragma once

#include <QString>

class QWidget;

namespace wexa::manager::ui {

enum class PromptIcon { kInformation, kWarning, kError, kQuestion };
enum class PromptButtons { kOk, kYesNo, kOkCancel };
enum class PromptAnswer { kOk, kCancel, kYes, kNo };

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows text under caption and returns the operator's answer. For kYesNo the default
  // button is No (a stray Enter must not uninstall anything).
  virtual PromptAnswer ask(QWidget* parent, PromptIcon icon, const QString& caption,
                           const QString& text, PromptButtons buttons) = 0;

  void inform(QWidget* parent, const QString& caption, const QString& text) {
    ask(parent, PromptIcon::kInformation, caption, text, PromptButtons::kOk);
  }
  // The manager's usual hint box: caption "提示".
  void hint(QWidget* parent, const QString& text);
};

// The program's prompter: a modal QMessageBox.
class DialogPrompter : public Prompter {
 public:
  PromptAnswer ask(QWidget* parent, PromptIcon icon, const QString& caption, const QString& text,
                   PromptButtons buttons) override;
};

}  // namespace wexa::manager::ui
