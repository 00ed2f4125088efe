#pragma once
// The panel as a client of the engine service: one connection to its control socket, subscribed
// from the start, so that a panel opened while a connection is up shows that connection's state
// at once. The status comes from the service's state events and nothing else; its log events go
// to the log view. Connect sends the connect request (the only place the password travels),
// Disconnect sends disconnect and waits for the connection to end. Closing the panel closes only
// its own connection to the service: the tunnel stays up.
//
// A reader thread owns the socket. When the service goes away (a restart, an update) the panel
// says so, shows the connection as ended, and connects again once a second until the service is
// back, whose first answer then tells the real state.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/fdio.h"
#include "enginelink.h"
#include "servicewire.h"

namespace servicelink {

// The service's control socket: $ZEPRA_SERVICE_SOCKET when it is set (also when empty, which
// means "no service"), else the platform's place.
std::string socketPath();
// Whether a service's socket is at `path`.
bool present(const std::string& path);

class ServiceLink : public enginelink::EngineLink {
 public:
  ServiceLink(std::string path, enginelink::Listener listener);
  ~ServiceLink() override;
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  enginelink::Kind kind() const override { return enginelink::Kind::Service; }
  ::Status Start(const std::string& login, const std::string& password, const std::string& key,
                 const std::string& api, bool cacheTunnel, enginelink::Protection protection = {}) override;
  ::Status Stop() override;

  // The service's keys request; its refusal ("not permitted") is the error.
  Result<std::vector<keylist::Key>> ListKeys() override;

  std::string Status() const override;
  std::string LastError() const override;
  void setStatus(const std::string& s) override;
  void setLastError(const std::string& e) override;

  // How long Stop waits for the service to report the connection ended.
  static constexpr std::chrono::seconds kStopWait{60};
  // How long ListKeys waits for the answer: the service reads a file for it.
  static constexpr std::chrono::seconds kKeysWait{5};

 private:
  enum class Awaiting { Nothing, Connect, Disconnect };

  bool connectOnce();
  // The reader thread's entry: readEvents under one guard, started again after a failure.
  void readLoop();
  void readEvents();
  // Status "Error" with `why`, and the connection closed; the reader connects again.
  void failLink(const std::string& why) noexcept;
  void onLine(std::string_view line);
  void onState(const servicewire::Event& event);
  void onError(const servicewire::Event& event);
  void lost(const std::string& why);
  ::Status send(const std::string& line);
  void log(const std::string& line) const;

  const std::string path_;
  const enginelink::Listener listener_;
  fdio::WakePipe wake_;

  mutable std::mutex mu_;  // the fields below up to the thread; never held across a callback
  std::condition_variable changed_;
  int fd_ = -1;
  bool quit_ = false;
  bool announcedDown_ = false;  // "does not answer" said once per outage
  Awaiting awaiting_ = Awaiting::Nothing;
  bool stopping_ = false;                 // Disconnect sent: active states keep showing "Stopping…"
  bool running_ = false;                  // as last reported to the listener
  std::optional<status::Change> latest_;  // what the latest state event read as
  bool awaitingKeys_ = false;             // a keys request is out: its answer, or an error, goes below
  std::optional<Result<std::vector<keylist::Key>>> keysAnswer_;

  std::mutex writeMu_;  // one request line at a time

  mutable std::mutex valueMu_;
  std::string status_;
  std::string lastErr_;

  std::thread reader_;  // last: it uses everything above
};

}  // namespace servicelink
