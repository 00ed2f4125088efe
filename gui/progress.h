#pragma once
// Long waits in the engine (a download, a relay client that takes its time, a panel that does not
// answer) are reported as progress lines, so the user never stares at a status word that seems
// stuck. The panel shows the latest such line under the status word.
#include <optional>
#include <string>
#include <string_view>

namespace progress {

// The line without its "YYYY/MM/DD HH:MM:SS " prefix when it is a "[cli] " or "[freeturn] " line that
// reports progress:
//   "[freeturn] downloading <asset>: 42% (3.1 MB of 7.4 MB, 1.2 MB/s)"
//   "[cli] waiting for the relay client: 12 s of 90"
//   "[cli] signing in: no answer for 10 s"
// Otherwise nullopt. The relay client's own output, echoed after "[freeturn] ", is matched too
// only when it has the same shape; that is harmless, it is progress all the same.
std::optional<std::string> fromLine(std::string_view line);

// The line without a leading "YYYY/MM/DD HH:MM:SS " prefix; other lines unchanged.
std::string_view withoutTimestamp(std::string_view line);

}  // namespace progress
