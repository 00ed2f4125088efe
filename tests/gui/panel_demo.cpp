// The panel's window with a stand-in engine, for the screenshots of its states: the engine is the
// shell script named on the command line instead of the one compiled into the panel, and
// "--connect" presses Connect once the window shows.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <string>

#include "base/files.h"
#include "window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString(gui::kAppId));
  std::string script;
  bool connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--connect") {
      connect = true;
    } else if (auto read = files::read(arg)) {
      script = *read;
    }
  }
  auto image = std::make_shared<const std::string>(script);
  gui::applyDarkTheme(app);
  gui::Window window([image] { return std::string_view(*image); }, nullptr, false);
  window.show();
  if (connect) {
    QTimer::singleShot(200, &window, [&window] { window.findChild<QPushButton*>("connect")->click(); });
  }
  return app.exec();
}
