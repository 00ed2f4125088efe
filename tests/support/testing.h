#pragma once
// Helpers shared by the test suites.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Sets (or unsets, with nullopt) environment variables and restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
int fileMode(const std::string& path);  // permission bits, or -1

struct EngineRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built engine with `args`, `extraEnv` ("NAME=value") on top of the test's environment and
// `input` on its standard input; waits for it to end.
EngineRun runEngine(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    const std::string& input = "");

// Log lines with their "YYYY/MM/DD HH:MM:SS " prefix removed (lines that lack it are kept whole).
std::vector<std::string> logMessages(const std::string& out);

std::string engineBinary();
std::string sourceDir();

}  // namespace testing_support
