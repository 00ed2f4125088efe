#include "status.h"

namespace status {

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
