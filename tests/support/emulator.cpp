#include "support/emulator.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "base/strings.h"
#include "support/testing.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Reads the child's output up to the READY line; anything before it (a Python error) goes into
// the exception so that a broken emulator explains itself in the test output.
std::string awaitReady(int fd, std::chrono::milliseconds limit) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = seen.find("READY "); nl != std::string::npos) {
      auto end = seen.find('\n', nl);
      if (end != std::string::npos) return seen.substr(nl + 6, end - nl - 6);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  throw std::runtime_error("panel emulator did not become ready: " + seen);
}

// Debian's interpreter when present: a version-manager shim earlier on PATH can add seconds to every
// start, and each test starts its own emulator.
std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

PanelEmulator::PanelEmulator() : PanelEmulator(Options{}) {}

PanelEmulator::PanelEmulator(Options options) : state_("zepra-emulator"), options_(std::move(options)) {
  setConfig(jsonx::Json::object());
  std::vector<std::string> argv = {python(), "-u", sourceDir() + "/tools/panel-emulator/emulator.py",
                                   "--state-dir", state_.path(), "--host", options_.host, "--port",
                                   std::to_string(options_.port), "--cert-dir", certDir()};
  if (options_.plain) argv.push_back("--plain");
  if (options_.proxy) argv.push_back("--proxy");
  proc::Options opts;
  opts.argv = argv;
  opts.out = proc::Output::Pipe;
  auto child = proc::spawn(opts);
  if (!child) throw std::runtime_error("start panel emulator: " + child.error().message());
  child_ = *child;
  try {
    base_ = awaitReady(child_->outputFd(), 60s);
  } catch (...) {
    stop();
    throw;
  }
  // Keep reading so that a chatty emulator never blocks on a full pipe.
  int fd = child_->takeOutput();
  drain_ = std::thread([fd] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
}

PanelEmulator::~PanelEmulator() { stop(); }

void PanelEmulator::stop() {
  if (child_) {
    child_->signal(SIGTERM);
    if (!child_->waitFor(5s)) {
      child_->signal(SIGKILL);
      child_->wait();
    }
    child_.reset();
  }
  if (drain_.joinable()) drain_.join();
}

int PanelEmulator::port() const {
  auto colon = base_.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(base_.substr(colon + 1));
}

std::string PanelEmulator::certDir() const {
  return options_.certDir.empty() ? state_ / "certs" : options_.certDir;
}

std::string PanelEmulator::caPath() const { return files::join(certDir(), "ca.pem"); }

void PanelEmulator::setConfig(const std::string& json) {
  // Written aside and renamed, so the emulator never reads half a file.
  auto written = files::writeAtomic(state_ / "config.json", json, 0644);
  if (!written) throw std::runtime_error("write emulator config: " + written.error().message());
}

void PanelEmulator::setConfig(const jsonx::Json& config) { setConfig(jsonx::encodeIndented(config)); }

std::vector<jsonx::Json> PanelEmulator::requests() const {
  std::vector<jsonx::Json> out;
  for (const auto& line : str::split(readFile(state_ / "requests.jsonl"), "\n")) {
    if (str::trim(line).empty()) continue;
    auto parsed = jsonx::parse(line);
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

void PanelEmulator::clearRequests() { (void)files::removeIfExists(state_ / "requests.jsonl"); }

std::string PanelEmulator::header(const jsonx::Json& request, const std::string& name) {
  const jsonx::Json* headers = jsonx::member(request, "headers");
  if (!headers) return "";
  const jsonx::Json* value = jsonx::member(*headers, name);
  return value && value->is_string() ? value->get<std::string>() : "";
}

}  // namespace testing_support
