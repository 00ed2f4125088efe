#pragma once
// Just enough URL handling for the relay configuration request: a lenient parse in the manner of
// the usual URL libraries, and the query rebuilt in form encoding.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace xturn::detail {

struct ParsedURL {
  std::string scheme;  // lower case, empty for a relative reference
  std::string opaque;  // "scheme:opaque" form (no "//" after the scheme)
  bool hasAuthority = false;
  std::string authority;  // userinfo@host:port as written
  std::string path;       // as written
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;  // as written

  std::string text() const;
};

Result<ParsedURL> parseURL(std::string_view raw);

// Query parameters by name, values in order of appearance. Pairs that cannot be decoded are dropped.
using Query = std::map<std::string, std::vector<std::string>>;
Query parseQuery(std::string_view rawQuery);
// Sorted by name, "name=value" joined with "&", both in form encoding.
std::string encodeQuery(const Query& query);
// Form encoding: letters, digits and "-_.~" stay, a space becomes "+", every other byte %XX.
std::string formEscape(std::string_view s);

}  // namespace xturn::detail
