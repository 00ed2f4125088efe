/*
 * Recognises progress messages in engine log lines with two patterns, each compiled once, on first
 * use.
 */
#include "progress.h"

#include <re2/re2.h>

namespace progress {

std::string_view withoutTimestamp(std::string_view line) {
  static const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  re2::StringPiece rest(line.data(), line.size());
  // On a match Consume moves rest past the stamp. The result is a view into line's own memory,
  // valid only as long as that text.
  if (!RE2::Consume(&rest, stamp)) return line;
  return std::string_view(rest.data(), rest.size());
}

std::optional<std::string> fromLine(std::string_view line) {
  static const RE2 rule(
      R"(^\[(?:cli|freeturn)\] (?:.*downloading .*: |.*waiting for .*: \d+ s|.*: no answer for \d+ s))");
  std::string_view message = withoutTimestamp(line);
  while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.remove_suffix(1);
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), rule)) return std::nullopt;
  return std::string(message);
}

}  // namespace progress
