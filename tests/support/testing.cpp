/*
 * Backs the test helpers that touch the process and its files: environment changes that undo
 * themselves, small file reads and writes, and a run of the engine that collects its exit status
 * and two output streams. A run goes through a shell that sends standard error to a temporary
 * file, read back once the child has ended. logMessages turns captured output into lines that
 * compare without their times.
 */
#include "support/testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"

namespace testing_support {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  // Only the first change of a name records the old value, so after setting it to 1 and then 2 the
  // destructor restores what stood before both. nullopt records that it was unset.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is changed.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string engineBinary() { return ZEPRA_ENGINE_BIN; }
std::string sourceDir() { return ZEPRA_SOURCE_DIR; }

EngineRun runEngine(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);  // an engine that never reads its input must not kill the test
  // Standard error goes to a file so that the engine's two streams can be told apart.
  char errPath[] = "/tmp/zepra-stderr-XXXXXX";
  int errFd = ::mkstemp(errPath);
  ::close(errFd);

  // The relay token never passes to a child through proc::spawn, so it travels under another name
  // and the shell puts it back, as an installation's environment would hold it.
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "if [ -n \"${ZEPRA_TEST_XTURN_TOKEN+set}\" ]; then export "
      "ZEPRA_XTURN_TOKEN=\"$ZEPRA_TEST_XTURN_TOKEN\"; "
      "unset ZEPRA_TEST_XTURN_TOKEN; fi; exec \"$0\" \"$@\" 2>\"$ZEPRA_TEST_STDERR\"",
      engineBinary()};
  // These become the shell's "$@" and the engine path its "$0", so arguments need no quoting.
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.argv = argv;
  std::vector<std::string> env;
  for (const auto& entry : extraEnv) {
    // substr(6) drops "ZEPRA_": "ZEPRA_XTURN_TOKEN=abc" travels as "ZEPRA_TEST_XTURN_TOKEN=abc".
    env.push_back(str::startsWith(entry, "ZEPRA_XTURN_TOKEN=") ? "ZEPRA_TEST_" + entry.substr(6) : entry);
  }
  env.push_back(std::string("ZEPRA_TEST_STDERR=") + errPath);
  opts.env = proc::environWith(env);
  opts.in = proc::Input::Pipe;
  opts.out = proc::Output::Pipe;

  EngineRun run;
  auto child = proc::spawn(opts);
  if (!child) {
    run.err = child.error().message();
    ::unlink(errPath);
    return run;
  }
  int inFd = (*child)->inputFd();
  // Input is written from a second thread while this one reads the output; otherwise both
  // processes could block on full pipes.
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(inFd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    (*child)->closeInput();
  });
  run.out = proc::readAll((*child)->outputFd());
  feeder.join();
  auto status = (*child)->wait();
  // The shell's convention for a death by signal: SIGTERM (15) gives 143.
  run.status = status.signal ? 128 + status.signal : status.code;
  run.err = readFile(errPath);
  ::unlink(errPath);
  return run;
}

std::vector<std::string> logMessages(const std::string& out) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (auto& line : str::split(out, "\n")) {
    if (line.empty()) continue;
    lines.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
  }
  return lines;
}

}  // namespace testing_support
