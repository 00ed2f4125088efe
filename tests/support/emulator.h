#pragma once
// Runs tools/panel-emulator/emulator.py for a test: our HTTPS stand-in for the panel service and the
// release server (or, with Options::proxy, an HTTP CONNECT proxy). Each fixture has its own state
// directory and port; the emulator re-reads its configuration on every request and records every
// request it receives.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

namespace testing_support {

class PanelEmulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // "::1" for an IPv6-only server
    int port = 0;                    // 0: a free port
    bool plain = false;              // plain HTTP instead of HTTPS
    bool proxy = false;              // an HTTP proxy instead of the panel
    std::string certDir;             // empty: certificates made in the state directory
  };

  PanelEmulator();
  explicit PanelEmulator(Options options);
  ~PanelEmulator();
  PanelEmulator(const PanelEmulator&) = delete;
  PanelEmulator& operator=(const PanelEmulator&) = delete;

  const std::string& baseURL() const { return base_; }  // "https://127.0.0.1:PORT", no trailing "/"
  int port() const;
  std::string caPath() const;     // the CA that signed the server certificate
  std::string certDir() const;
  std::string stateDir() const { return state_.path(); }

  // Replaces config.json; the next request sees it. See tools/panel-emulator/README.md.
  void setConfig(const jsonx::Json& config);
  void setConfig(const std::string& json);

  // Every request received so far, oldest first: objects with "method", "path", "query",
  // "headers" (an object), "body", "alpn" and "client".
  std::vector<jsonx::Json> requests() const;
  void clearRequests();
  // The header of a recorded request by name, in any letter case ("" when absent).
  static std::string header(const jsonx::Json& request, const std::string& name);

  void stop();  // also done by the destructor; leaves no process behind

 private:
  files::TempDir state_;
  Options options_;
  std::shared_ptr<proc::Child> child_;
  std::thread drain_;
  std::string base_;
};

}  // namespace testing_support
