#pragma once
// Small text helpers shared by every component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace str {

// Surrounding Unicode white space removed (ASCII blanks plus the common Unicode spaces).
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// `text` as a whole decimal number from 0 to `max`: digits only (no sign, blank or base prefix),
// or nothing. Numbers in kernel files, settings and records are read with it, never with a
// function that throws on what it cannot read.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max = UINT64_MAX);

// The string in double quotes with backslash escapes, as Go's %q prints it.
std::string quote(std::string_view s);

std::string toLower(std::string_view s);  // ASCII and the common Unicode letters
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::vector<std::string> fields(std::string_view s);  // split at runs of white space
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A list as "%v" prints it: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// Appends the UTF-8 form of one code point (the caller has checked that it is one).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace str
