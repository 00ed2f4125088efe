#pragma once
// What the window needs from whatever runs the engine for it: start a connection with the user's
// values, stop it, and report the status, the log lines and whether a connection is under way.
// Two kinds stand behind it. The child runner starts the engine as the panel's own child, with
// the panel's rights, and the engine ends with the panel. The service link talks to the engine
// service over its control socket: the engine runs as root, outlives the panel, and a panel
// started later shows the connection that is up. Every callback may run on any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/connstate.h"
#include "base/error.h"
#include "keylist.h"

namespace enginelink {

using LineFn = std::function<void(const std::string&)>;
using RunningFn = std::function<void(bool running)>;
using StateFn = std::function<void(const conn::State&)>;

// The state comes before the status word it reads as (connview::statusWord), so that whoever shows
// the word can show the state's details with it.
struct Listener {
  LineFn status;      // a status word of status.h
  LineFn log;         // one line for the log view
  StateFn state;      // each state the engine published, in both kinds alike
  RunningFn running;  // false once a connection has ended; true when one is found under way
};

enum class Kind { Child, Service };

// The user's leak-protection and DNS choices; the defaults are the engine's own.
struct Protection {
  bool keepIPv6 = false;  // -keep-ipv6
  bool strict = false;    // -strict
  bool lanDNS = false;    // -lan-dns
  // The service brings the connection back after the machine restarts; the panel's own engine
  // ends with the session and has no such thing.
  bool reconnectAfterRestart = false;
};

class EngineLink {
 public:
  virtual ~EngineLink() = default;

  virtual Kind kind() const = 0;
  // Returns once the connection has been asked for; it does not wait for it.
  virtual ::Status Start(const std::string& login, const std::string& password, const std::string& key,
                         const std::string& api, bool cacheTunnel, Protection protection = {}) = 0;
  // Returns once the connection is down (or could not be asked to go down).
  virtual ::Status Stop() = 0;

  // The account's keys as the last sign-in left them; an empty list before any. It waits for the
  // answer: call it off the interface thread.
  virtual Result<std::vector<keylist::Key>> ListKeys() = 0;

  virtual std::string Status() const = 0;
  virtual std::string LastError() const = 0;
  // Stores and reports the status, even when it is unchanged.
  virtual void setStatus(const std::string& s) = 0;
  virtual void setLastError(const std::string& e) = 0;
};

using ImageProvider = std::function<std::string_view()>;

// The service link when the service's control socket is there (servicelink::socketPath()), else
// the child runner with `image` as the engine.
std::unique_ptr<EngineLink> choose(Listener listener, ImageProvider image);

}  // namespace enginelink
