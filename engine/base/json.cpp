#include "base/json.h"

#include "base/strings.h"

namespace jsonx {
namespace {

// nlohmann's output matches ours except for the escapes that browsers need.
std::string escapeForWeb(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string typeError(std::string_view name, std::string_view want, const Json& got) {
  return "json: cannot unmarshal " + std::string(got.type_name()) + " into field " + std::string(name) +
         " of type " + std::string(want);
}

}  // namespace

std::string encodeIndented(const Json& value) {
  return escapeForWeb(value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string encodeCompact(const Json& value) {
  return escapeForWeb(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Status expectObject(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return fail("json: cannot unmarshal " + std::string(value.type_name()) + " into " + std::string(what));
}

const Json* member(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (str::equalFold(it.key(), name)) found = &it.value();
  }
  return found && !found->is_null() ? found : nullptr;
}

Status getString(const Json& object, std::string_view name, std::string& out) {
  const Json* m = member(object, name);
  if (!m) return {};
  if (!m->is_string()) return fail(typeError(name, "string", *m));
  out = m->get<std::string>();
  return {};
}

Status getInt(const Json& object, std::string_view name, int64_t& out) {
  const Json* m = member(object, name);
  if (!m) return {};
  if (m->is_number_integer()) {
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return fail(typeError(name, "int64", *m));
    }
    out = m->get<int64_t>();
    return {};
  }
  return fail(typeError(name, "int64", *m));
}

Status getBool(const Json& object, std::string_view name, bool& out) {
  const Json* m = member(object, name);
  if (!m) return {};
  if (!m->is_boolean()) return fail(typeError(name, "bool", *m));
  out = m->get<bool>();
  return {};
}

Status getStringList(const Json& object, std::string_view name, std::vector<std::string>& out) {
  const Json* m = member(object, name);
  if (!m) return {};
  if (!m->is_array()) return fail(typeError(name, "[]string", *m));
  std::vector<std::string> items;
  for (const auto& item : *m) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return fail(typeError(name, "string", item));
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace jsonx
