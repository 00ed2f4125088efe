#include "reasons.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"
#include "i18n.h"

namespace reasons {
namespace {

// One row per cause, tried in order against the fatal text; the first row that matches decides.
// `pattern` is a case-insensitive RE2 search. Rows with `inOutput` are also tried against the
// run's own output when no row matched the fatal text.
struct Row {
  Cause cause;
  const char* pattern;
  bool inOutput;
};

const Row kTable[] = {
    // wireguard.CheckInstalled, before anything else runs.
    {Cause::WireGuardMissing, R"(system wireguard not found)", false},
    // Engine texts of key selection, online and from the caches.
    {Cause::NoSuchKey, R"(not found among wireguard-turn keys|no cached conf for key )", false},
    // Sign-in: the panel answers a rejected login with 401 and, from most panels, a message of its own.
    {Cause::WrongPassword,
     R"(^auth: (?:http 401\b|.*(?:invalid login|invalid credentials|wrong (?:login|password)|incorrect (?:login|password)|unauthori[sz]ed)))",
     false},
    {Cause::PasswordNeeded, R"(^(?:auth: )?(?:password required|login required)\b)", false},
    // A transport failure reads "<METHOD> <URL>: <cause>" (the panel client), and the engine only
    // ends with it when no cached list or configuration could stand in.
    {Cause::PanelUnreachable,
     R"(^(?:auth|list keys|download key): (?:(?:GET|POST) \S+: |.*(?:could not resolve|couldn't resolve|connection refused|couldn't connect|timed out|timeout was reached|network is unreachable|no route to host|ssl connect error)))",
     false},
    // proxy.WaitReady and the relay client dying before it was ready.
    {Cause::RelayNotReady, R"(timeout waiting for free-turn|free-turn exited before tunnel was ready)",
     false},
    // The system's own refusals, and wg-quick / sudo asking for root.
    {Cause::NotPermitted,
     R"(operation not permitted|permission denied|must be run as root|are you root|a terminal is required|requires root|needs root)",
     true},
};

const RE2& compiled(const Row& row) {
  // One compiled expression per row, built once and shared by every thread.
  static const std::vector<std::unique_ptr<RE2>> all = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    for (const Row& r : kTable) out.push_back(std::make_unique<RE2>(r.pattern, options));
    return out;
  }();
  return *all[static_cast<size_t>(&row - kTable)];
}

bool matches(const Row& row, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled(row));
}

}  // namespace

std::string fatalText(std::string_view line) {
  static constexpr std::string_view kMarker = "[cli] error:";
  const std::string lower = str::toLower(line);
  const size_t at = lower.find(kMarker);
  if (at == std::string::npos) return {};
  return str::trim(line.substr(at + kMarker.size()));
}

Reason explain(std::string_view fatal, const std::vector<std::string>& output) {
  const std::string text = str::trim(fatal);
  for (const Row& row : kTable) {
    if (matches(row, text)) return {row.cause, text};
  }
  for (const Row& row : kTable) {
    if (!row.inOutput) continue;
    for (const auto& line : output) {
      if (matches(row, line)) return {row.cause, text};
    }
  }
  return {Cause::Other, text};
}

std::string display(const Reason& reason, std::string_view lang) {
  const i18n::Locale& L = i18n::locale(lang);
  switch (reason.cause) {
    case Cause::WrongPassword:
      return L.ReasonWrongPassword;
    case Cause::PasswordNeeded:
      return L.ReasonPasswordNeeded;
    case Cause::PanelUnreachable:
      return L.ReasonPanelUnreachable;
    case Cause::NoSuchKey:
      return L.ReasonNoSuchKey;
    case Cause::NotPermitted:
      return L.ReasonNotPermitted;
    case Cause::RelayNotReady:
      return L.ReasonRelayNotReady;
    case Cause::WireGuardMissing:
      return L.ReasonWireGuardMissing;
    case Cause::Other:
      break;
  }
  return reason.engineText;
}

}  // namespace reasons
