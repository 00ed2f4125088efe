// The panel's window driven step by step from the command line, offscreen, for tests that run it
// as another user against a real engine service. The password is the first line of standard input
// (never an argument, where other users could read it); the rest is given as options and steps:
//   --login L --api URL --key K      typed into the fields
//   connect | disconnect             presses the button
//   wait=<status>[@seconds]          waits until the status line reads <status> (default 120 s)
//   show                             prints "status=<status line> connect=<0|1> disconnect=<0|1>"
//   detail                           prints "detail=<the line under the status>"
//   history                          prints "history=<each status line seen while waiting, |-separated>"
//   close                            closes the window as its user would, and ends
// The window speaks English. At the end the log view's text follows a line "--- log". The exit
// status is 1 when a wait timed out, 2 for a step it does not know.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "window.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string labelText(gui::Window& w, const char* name) {
  return w.findChild<QLabel*>(name)->text().toStdString();
}

// The status lines seen during the waits, each change once.
std::vector<std::string> seen;

bool waitFor(gui::Window& w, const std::string& status, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string now = labelText(w, "statusValue");
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    if (now == status) break;
    if (Clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int runSteps(gui::Window& w, const std::vector<std::string>& steps) {
  auto button = [&](const char* name) { return w.findChild<QPushButton*>(name); };
  for (const auto& step : steps) {
    if (step == "connect" || step == "disconnect") {
      button(step.c_str())->click();
    } else if (step.starts_with("wait=")) {
      std::string status = step.substr(5);
      std::chrono::seconds limit(120);
      if (auto at = status.rfind('@'); at != std::string::npos) {
        limit = std::chrono::seconds(std::stoi(status.substr(at + 1)));
        status.erase(at);
      }
      if (!waitFor(w, status, limit)) {
        say("timeout waiting for " + status + ": status=" + labelText(w, "statusValue"));
        return 1;
      }
    } else if (step == "show") {
      say("status=" + labelText(w, "statusValue") +
          " connect=" + (button("connect")->isEnabled() ? "1" : "0") +
          " disconnect=" + (button("disconnect")->isEnabled() ? "1" : "0"));
    } else if (step == "history") {
      std::string line = "history=";
      for (size_t i = 0; i < seen.size(); ++i) line += (i ? "|" : "") + seen[i];
      say(line);
      seen.clear();
    } else if (step == "detail") {
      say("detail=" + labelText(w, "statusDetail"));
    } else if (step == "close") {
      w.close();
    } else {
      say("unknown step " + step);
      return 2;
    }
    // Whatever the step set off shows before the next one looks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString(gui::kAppId));
  std::string password;
  std::getline(std::cin, password);

  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--login" || arg == "--api" || arg == "--key") && i + 1 < argc) {
      fields.emplace_back(arg.substr(2), argv[++i]);
    } else {
      steps.push_back(arg);
    }
  }

  // The panel as installed would run it: its own engine image only matters without a service.
  gui::Window window([] { return std::string_view(); }, nullptr, false);
  window.applyLanguage("en");
  window.show();
  for (const auto& [name, value] : fields) {
    window.findChild<QLineEdit*>(QString::fromStdString(name))->setText(QString::fromStdString(value));
  }
  if (!password.empty()) window.findChild<QLineEdit*>("password")->setText(QString::fromStdString(password));
  QCoreApplication::processEvents();

  const int status = runSteps(window, steps);
  window.close();
  window.flushLog();
  say("--- log");
  say(window.logText());
  return status;
}
