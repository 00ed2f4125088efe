/*
 * Turns start at log-in on and off by writing or deleting one file under the user's own
 * directories, with no other state kept. enable() builds the whole text before it touches the
 * disk, so a path the format cannot carry leaves an earlier entry as it was. Both text builders
 * compile on every platform; only the directory, the file name and the format chosen depend on it.
 */
#include "autostart.h"

#include <cstdlib>

#include "base/files.h"
#include "base/plist.h"

namespace autostart {
namespace {

constexpr char kFileName[] =
#if defined(__APPLE__)
    "com.zepra.tunlet.gui.plist";
#else
    "zepra-tunlet-gui.desktop";
#endif

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string entryDir() {
#if defined(__APPLE__)
  return files::join(env("HOME"), "Library/LaunchAgents");
#else
  // The base directory spec: a relative XDG_CONFIG_HOME is invalid and ignored.
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = files::join(env("HOME"), ".config");
  return files::join(config, "autostart");
#endif
}

}  // namespace

std::string entryPath() {
  return files::join(entryDir(), kFileName);
}

Result<std::string> execArgument(const std::string& program) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
  if (program.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return fail("the panel's path holds a line break, which an autostart entry cannot carry");
  // Quoted as one argument, with the four characters the Exec rules escape inside quotes; then
  // every backslash once more for the key's string value, and "%" doubled so that it is no field
  // code.
  std::string quoted = "\"";
  // The path /a$b becomes "/a\$b" here and "/a\\$b" after the second loop, while 5% ends as 5%%.
  // The order matters: the second loop must also double the backslashes added by this one.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Result<std::string> desktopEntry(const std::string& program) {
  auto exec = execArgument(program);
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zepra Tunlet\n"
         "Comment=Connect when I log in\n"
         "Exec=" +
         *exec + " " + kAtLogin +
         "\n"
         "Icon=zepra-tunlet\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string launchAgent(const std::string& program) {
  // Program and option are separate list items, so the quoting of execArgument is not applied
  // here.
  return plist::job("com.zepra.tunlet.gui", {program, std::string(kAtLogin)},
                    "\t<key>RunAtLoad</key>\n"
                    "\t<true/>\n"
                    "\t<key>ProcessType</key>\n"
                    "\t<string>Interactive</string>\n");
}

Result<std::string> entryText(const std::string& program) {
#if defined(__APPLE__)
  return launchAgent(program);
#else
  return desktopEntry(program);
#endif
}

bool enabled() {
  return files::exists(entryPath());
}

Status enable(const std::string& program) {
  auto text = entryText(program);
  if (!text) return fail(text.error());
  // The directory can be absent on a fresh account, so it is made before the file is written into
  // it.
  if (auto made = files::mkdirAll(entryDir(), 0700); !made) return made;
  return files::writeAtomic(entryPath(), *text, 0644, files::Durability::Unsynced);
}

Status disable() {
  return files::removeIfExists(entryPath());
}

}  // namespace autostart
