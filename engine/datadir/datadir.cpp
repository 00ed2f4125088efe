#include "datadir/datadir.h"

#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace datadir {

Result<std::string> Resolve(const std::string& flagValue) { return detail::resolveWith(flagValue, kOptDir); }

namespace detail {

Result<std::string> resolveWith(const std::string& flagValue, const std::string& optDir) {
  if (auto v = str::trim(flagValue); !v.empty()) return ensureDir(v);
  for (const char* name : {"ZEPRA_TUNLET_DATA_DIR", "ZEPRA_DATA_DIR"}) {
    const char* env = std::getenv(name);
    if (auto v = str::trim(env ? env : ""); !v.empty()) return ensureDir(v);
  }
  if (auto opt = tryOpt(optDir)) return *opt;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(wrap("data dir", Error("$HOME is not defined")));
  return ensureDir(files::join(files::join(files::join(home, ".local"), "share"), "zepra-tunlet-client"));
}

Result<std::string> tryOpt(const std::string& optDir) {
  if (auto r = files::mkdirAll(optDir, 0755); !r) return fail(r.error());
  std::string probe = files::join(optDir, ".write-test");
  if (auto r = files::write(probe, "ok", 0644); !r) return fail(r.error());
  ::unlink(probe.c_str());
  return optDir;
}

Result<std::string> ensureDir(const std::string& path) {
  std::string cleaned = files::clean(path);
  if (auto r = files::mkdirAll(cleaned, 0755); !r) return fail(wrap("create data dir " + cleaned, r.error()));
  return cleaned;
}

}  // namespace detail
}  // namespace datadir
