// The desktop panel: one window that drives the engine carried inside this executable.
#include <QApplication>

#include "embed.h"
#include "window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString(gui::kAppId));
  gui::applyDarkTheme(app);
  gui::Window window(&embed::image);
  window.show();
  return app.exec();
}
