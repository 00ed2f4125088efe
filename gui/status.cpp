#include "status.h"

#include "base/strings.h"

namespace status {
namespace {

bool containsAny(std::string_view line, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (line.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<Change> fromLine(std::string_view line) {
  if (containsAny(line, {"logging in", "authenticated", "cached session"}))
    return Change{std::string(Auth), {}};
  if (containsAny(line, {"[freeturn] starting", "listen ready"})) return Change{std::string(FreeTurn), {}};
  if (containsAny(line, {"Established DTLS connection", "DTLS ready"})) return Change{std::string(DTLS), {}};
  if (containsAny(line, {"import this key manually", "manual import"}))
    return Change{std::string(ManualWG), {}};
  if (containsAny(line, {"connected via", "wg-quick up"})) {
    // A bare "wg-quick up" (the bring-up itself, or a failure of it) ends the rules untouched:
    // the exit of the engine decides what follows.
    if (containsAny(line, {"connected via"})) return Change{std::string(Connected), {}};
    return std::nullopt;
  }
  if (str::toLower(line).find("[cli] error:") != std::string::npos) {
    return Change{std::string(Error), str::trim(line)};
  }
  // Before "no handshake": that is also one of the reasons a reconnecting line gives.
  if (containsAny(line, {"[cli] reconnecting:"})) return Change{std::string(Reconnecting), {}};
  if (containsAny(line, {"[cli] relay ready again", "[cli] tunnel: first handshake"})) {
    return Change{std::string(Connected), {}};
  }
  if (containsAny(line, {"[cli] tunnel: no handshake"})) return Change{std::string(NoHandshake), {}};
  if (containsAny(line, {"[cli] waiting for network:"})) return Change{std::string(WaitingForNetwork), {}};
  return std::nullopt;
}

std::optional<bool> protectionFromLine(std::string_view line) {
  // Only the engine's own line counts: the relay client's output is echoed after a tag of its own,
  // and a client that printed these words must not switch the word beside the status.
  auto said = [&](std::string_view words) {
    const auto at = line.find(words);
    return at != std::string_view::npos && line.substr(0, at).find('[') == std::string_view::npos;
  };
  if (said("[cli] leak protection: ")) return true;
  if (said("[cli] leak protection off:") || said("[cli] leak protection removed")) return false;
  return std::nullopt;
}

}  // namespace status
