#pragma once
// What the service remembers of a user's connection, so that a connection the user did not end
// comes back when the service starts again: after an upgrade restarted it, after it crashed, and
// (when the user asked for it) after the machine restarted. One small file in the user's own
// directory of the service, root's alone (0600), replaced atomically:
//   {"v":1,"request":{"login":"alice","key":"wg-turn:home","api":"https://…","cacheTunnel":false,
//    "keepIPv6":false,"strict":false,"lanDNS":false,"reconnectAfterRestart":false},"wanted":true,
//    "boot":"<the system's boot id>"}
// The password is never part of it: a connection brought back signs in from the engine's caches.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/protocol.h"

namespace service {

struct Resume {
  ConnectRequest request;  // as the user asked for it, the password left out
  bool wanted = false;     // the user wants it up: set by a connect, cleared by a disconnect
  std::string boot;        // the boot the connection was asked for in
  bool operator==(const Resume&) const = default;
};

inline constexpr std::string_view kResumeFile = "reconnect.json";

std::string RenderResume(const Resume& resume);
Result<Resume> ParseResume(std::string_view text);

// Whether the service, starting in boot `bootNow`, brings the remembered connection back. Within
// the same boot it always does (the service was restarted under a user who never disconnected);
// after the machine restarted, or when the boot cannot be told, only when the user chose so.
bool ShouldResume(const Resume& resume, std::string_view bootNow);

// The connection request a resumption runs: the one remembered, from the caches alone (a boot may
// come before the panel can be reached, and the password was never kept).
ConnectRequest ResumeRequest(const Resume& resume);

// The file in `userDir`; nothing when there is none, or it cannot be read (said in the log).
std::optional<Resume> LoadResume(const std::string& userDir);
Status SaveResume(const std::string& userDir, const Resume& resume);

// This boot of the system, as the kernel names it; empty when it cannot be told.
std::string CurrentBoot();

}  // namespace service
