/*
 * Translates causes to their wire words and back through one table, searched from the front in
 * both directions.
 */
#include "base/cause.h"

#include <array>
#include <utility>

namespace conn {
namespace {

// The size is fixed here: a new Cause needs a row and a larger count, or causeName answers "other"
// for it and causeFromName never returns it.
constexpr std::array<std::pair<Cause, std::string_view>, 12> kNames = {{
    {Cause::Other, "other"},
    {Cause::WrongCredentials, "wrong credentials"},
    {Cause::PasswordNeeded, "password needed"},
    {Cause::PanelUnreachable, "panel unreachable"},
    {Cause::KeyNotFound, "key not found"},
    {Cause::WireGuardMissing, "wireguard missing"},
    {Cause::RelayClientUnavailable, "relay client unavailable"},
    {Cause::RelayNotReady, "relay not ready"},
    {Cause::TunnelFailed, "tunnel failed"},
    {Cause::ProtectionFailed, "protection failed"},
    {Cause::NotPermitted, "not permitted"},
    {Cause::InvalidSettings, "invalid settings"},
}};

}  // namespace

std::string_view causeName(Cause cause) {
  for (const auto& [c, name] : kNames) {
    if (c == cause) return name;
  }
  // The same word as the Cause::Other row, so it reads back as Other.
  return "other";
}

std::optional<Cause> causeFromName(std::string_view name) {
  for (const auto& [c, n] : kNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

}  // namespace conn
