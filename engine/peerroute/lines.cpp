#include "peerroute/lines.h"

#include <re2/re2.h>

namespace peerroute::detail {
namespace {

// The four output-line patterns of the relay client, compiled once. Each has one group: the
// dotted IPv4 text.
struct Patterns {
  RE2 ensuring{R"((?i)Ensuring route to\s+(\d+\.\d+\.\d+\.\d+)(?:/\d+)?)"};
  RE2 removing{R"((?i)Removing route to\s+(\d+\.\d+\.\d+\.\d+)(?:/\d+)?)"};
  RE2 turn{R"((?i)turn:(\d+\.\d+\.\d+\.\d+)(?::\d+)?)"};
  RE2 server{
      R"((?i)(?:server|Resolved TURN server|Resolved STUN server)\s*=?\s*(\d+\.\d+\.\d+\.\d+)(?::\d+)?)"};
};

// Compiled on the first line that gets past the pre-filter (a fraction of a millisecond, once), not
// while the program loads: every start of the engine would pay for it, `-version` included.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matchesAt(std::string_view line, size_t i, std::string_view word) {
  if (line.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if ((static_cast<unsigned char>(line[i + k]) | 0x20) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// Most client lines mention no address at all. Every match of the patterns contains one of these
// words in some letter case ("erver" rather than "server": under case folding the long s, U+017F,
// matches an s too), so a line without any of them cannot match and skips the regex engine.
// OR-ing 0x20 folds ASCII letters; the few other bytes it conflates only cost a regex run.
bool mayMention(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    switch (static_cast<unsigned char>(line[i]) | 0x20) {
      case 'r':
        if (matchesAt(line, i, "route to")) return true;
        break;
      case 't':
        if (matchesAt(line, i, "turn:")) return true;
        break;
      case 'e':
        if (matchesAt(line, i, "erver")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void findFirst(const RE2& re, std::string_view line, std::vector<std::string>& out) {
  std::string capture;
  if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &capture))
    out.push_back(std::move(capture));
}

void findAll(const RE2& re, std::string_view line, std::vector<std::string>& out) {
  re2::StringPiece rest(line.data(), line.size());
  std::string capture;
  while (RE2::FindAndConsume(&rest, re, &capture)) out.push_back(capture);
}

}  // namespace

std::vector<std::string> capturedAddresses(std::string_view line, bool prefilter) {
  std::vector<std::string> out;
  if (prefilter && !mayMention(line)) return out;
  const Patterns& p = patterns();
  findFirst(p.ensuring, line, out);
  findFirst(p.removing, line, out);
  findAll(p.turn, line, out);
  findAll(p.server, line, out);
  return out;
}

}  // namespace peerroute::detail
