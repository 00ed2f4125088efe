#pragma once
// JSON with the conventions of our files and of the panel's wire format.
//
// Writing: members in insertion order, two-space indentation, no newline after the closing brace,
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c..., invalid UTF-8 replaced by U+FFFD.
// Reading is strict per member: a member of the wrong type fails the whole decoding, a missing or
// null member leaves the field as it was, unknown members are ignored, and member names match
// without regard to letter case (an exact-case duplicate later in the object still wins by order).
// Parsing is bounded: it takes time linear in the text, refuses nesting deeper than kMaxDepth and
// documents of more than kMaxValues values, and stops early when a shutdown is requested, so that
// neither a hostile answer nor a damaged cache file can stall the engine or exhaust its stack.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jsonx {

using Json = nlohmann::ordered_json;

std::string encodeIndented(const Json& value);  // two-space indentation
std::string encodeCompact(const Json& value);

// Far above any answer of the panel or any file of ours (a list of 50,000 keys holds 350,000
// values), far below what would make a value too deep to copy or destroy recursively.
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxValues = 1'000'000;

// Errors begin with "invalid JSON: "; a parse stopped by a shutdown request says "shutting down".
Result<Json> parse(std::string_view text);

// Which members a parse builds: called with the member names from the document's root down to a
// member (an array's elements add no name). A member left out is still checked as JSON and counts
// against the bounds, but costs no memory: a large list that the reader has no use for, or reads
// by itself as a stream, is never built.
using KeepMember = std::function<bool(const std::vector<std::string>& path)>;
Result<Json> parse(std::string_view text, const KeepMember& keep);

// The error of a member of the wrong type: "json: cannot unmarshal <got> into field <name> of
// type <want>".
std::string typeError(std::string_view name, std::string_view want, std::string_view got);

// `text` as a JSON string, with the escapes of encodeCompact.
void appendQuoted(std::string& out, std::string_view text);

// Each reads member `name` of `object` into `out`. `object` must be a JSON object (checked by
// expectObject). An error names the member and the expected type.
Status expectObject(const Json& value, std::string_view what);
Status getString(const Json& object, std::string_view name, std::string& out);
Status getInt(const Json& object, std::string_view name, int64_t& out);
Status getBool(const Json& object, std::string_view name, bool& out);
// A list of strings: null leaves `out` as it was; an element that is null becomes "".
Status getStringList(const Json& object, std::string_view name, std::vector<std::string>& out);
// The raw member (the last one matching by name), or nullptr when absent or null.
const Json* member(const Json& object, std::string_view name);

}  // namespace jsonx
