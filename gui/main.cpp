// The desktop panel: one window that drives the engine carried inside this executable.
#include <QApplication>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdio>

#include "autostart.h"
#include "embed.h"
#include "instance.h"
#include "window.h"

int main(int argc, char** argv) {
  // Like the engine: a reader that went away (the engine's standard input, a socket) is an error
  // for the writer to handle, never a signal that ends the panel.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString(gui::kAppId));
  QGuiApplication::setDesktopFileName(QStringLiteral("zepra-tunlet"));

  // Before anything reads or writes the support folder: a second panel only hands over.
  gui::Window* shown = nullptr;
  instance::Single single(QStringLiteral("zepra-tunlet-gui"), [&shown] {
    if (shown != nullptr) shown->bringForward();
  });
  switch (single.role()) {
    case instance::Single::Role::HandedOver:
      return 0;
    case instance::Single::Role::Unanswered:
      std::fprintf(stderr, "zepra-tunlet-gui: %s\n", qPrintable(single.problem()));
      return 1;
    case instance::Single::Role::Unguarded:
      std::fprintf(stderr, "zepra-tunlet-gui: running without the one-panel guard: %s\n",
                   qPrintable(single.problem()));
      break;
    case instance::Single::Role::First:
      break;
  }

  gui::applyDarkTheme(app);
  gui::Window window(&embed::image);
  shown = &window;
  QApplication::setWindowIcon(window.windowIcon());
  // With a tray, closing the window only hides it; Quit in the tray's menu ends the program.
  QApplication::setQuitOnLastWindowClosed(window.trayIcon() == nullptr);
  if (QCoreApplication::arguments().contains(QString::fromLatin1(autostart::kAtLogin))) {
    window.startAtLogin();
  } else {
    window.show();
  }
  const int status = app.exec();
  shown = nullptr;
  return status;
}
