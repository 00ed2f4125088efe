// The desktop panel: one window that drives the engine carried inside this executable.
#include <QApplication>
#include <csignal>

#include "embed.h"
#include "window.h"

int main(int argc, char** argv) {
  // Like the engine: a reader that went away (the engine's standard input, a socket) is an error
  // for the writer to handle, never a signal that ends the panel.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString(gui::kAppId));
  gui::applyDarkTheme(app);
  gui::Window window(&embed::image);
  window.show();
  return app.exec();
}
