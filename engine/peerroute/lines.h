#pragma once
// Finding the addresses in the relay client's output lines. Pure text work, kept apart from the
// route commands so that it can be checked (and fuzzed) on its own.
#include <string>
#include <string_view>
#include <vector>

namespace peerroute::detail {

// The addresses a relay-client line mentions, in the order they are pinned: the first
// "Ensuring route to", the first "Removing route to", every "turn:", every "server". With
// `prefilter` false every line goes through the patterns (used to check the pre-filter).
std::vector<std::string> capturedAddresses(std::string_view line, bool prefilter = true);

}  // namespace peerroute::detail
