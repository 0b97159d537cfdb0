// The window tests need one QApplication for the whole program; offscreen unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "manager/ui/manager_app.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  wexa::manager::ui::apply_manager_font();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
