#include "base/json.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/jsonscan.h"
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
  return jsonx::typeError(name, want, got.type_name());
}

// Receives the events of nlohmann's parser (which keeps its own state on the heap, not on the
// stack) and builds the value as its own DOM builder would, with three differences:
// - Member names are indexed, so each member costs constant time. ordered_json looks a new name up
//   linearly among the members before it, which made an object of 190,000 members take 30 s.
// - Depth and the number of values are capped before anything is placed, so no value we return is
//   too deep for the recursive copy, comparison and encoding of nlohmann's values.
// - A shutdown request stops the parse at the next value.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(const KeepMember* keep = nullptr) : keep_(keep) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Json::number_integer_t v) { return add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(v); }
  bool string(Json::string_t& v) { return add(std::move(v)); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool key(Json::string_t& name) {
    if (skipping_ > 0) return true;
    open_.back().name = std::move(name);
    skipNext_ = keep_ && !(*keep_)(memberPath());
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return stop(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Container {
    Json* value;
    std::string name;                                 // the member whose value comes next
    std::unordered_map<std::string, size_t> members;  // name -> position, for objects
  };

  bool stop(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool open(Json empty) {
    if (open_.size() + skipping_ >= kMaxDepth)
      return stop("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (skipping()) {
      if (!count()) return false;
      ++skipping_;
      return true;
    }
    Json* placed = place(std::move(empty));
    if (!placed) return false;
    open_.push_back(Container{placed, {}, {}});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  bool add(Json v) {
    if (skipping()) return count();
    return place(std::move(v)) != nullptr;
  }

  // Whether the value that starts now is left out; a left-out value's own members all are.
  bool skipping() {
    bool skip = skipping_ > 0 || skipNext_;
    skipNext_ = false;
    return skip;
  }

  // The bounds every value counts against, built or not.
  bool count() {
    if (++values_ > kMaxValues) return stop("more than " + std::to_string(kMaxValues) + " values");
    if (cancel::requested()) return stop("parse cut short: shutting down");
    return true;
  }

  std::vector<std::string> memberPath() const {
    std::vector<std::string> path;
    for (const Container& c : open_) {
      if (c.value->is_object()) path.push_back(c.name);
    }
    return path;
  }

  // Puts `v` where the parser is; the pointer stays valid while `v` is open, since its parent
  // gains no other element until `v` is closed.
  Json* place(Json v) {
    if (!count()) return nullptr;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Container& top = open_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The vector underneath, reached directly so that ordered_map's linear name search is skipped.
    Json::object_t::Container& items = top.value->get_ref<Json::object_t&>();
    auto [at, fresh] = top.members.try_emplace(top.name, items.size());
    if (!fresh) {
      // A repeated name keeps its first position and takes the later value.
      items[at->second].second = std::move(v);
      return &items[at->second].second;
    }
    // With a member filter, the name stays for the paths of the members inside this value.
    items.emplace_back(keep_ ? top.name : std::move(top.name), std::move(v));
    return &items.back().second;
  }

  const KeepMember* keep_;
  Json root_;
  std::vector<Container> open_;
  size_t values_ = 0;
  size_t skipping_ = 0;    // depth inside a left-out value
  bool skipNext_ = false;  // the next value belongs to a left-out member
  std::string error_;
};

}  // namespace

std::string encodeIndented(const Json& value) {
  return escapeForWeb(value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string encodeCompact(const Json& value) {
  return escapeForWeb(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<Json> parse(std::string_view text) {
  return parse(text, nullptr);
}

Result<Json> parse(std::string_view text, const KeepMember& keep) {
  {
    BoundedBuilder fast(keep ? &keep : nullptr);
    switch (jsonscan::scan(text, fast)) {
      case jsonscan::Scan::Done:
        return fast.take();
      case jsonscan::Scan::Stopped:
        return fail("invalid JSON: " + fast.error());
      case jsonscan::Scan::Syntax:
        break;  // nlohmann's parser says what is wrong, in its own words
    }
  }
  BoundedBuilder builder(keep ? &keep : nullptr);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return builder.take();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return fail("invalid JSON: " + builder.error());
}

std::string typeError(std::string_view name, std::string_view want, std::string_view got) {
  return "json: cannot unmarshal " + std::string(got) + " into field " + std::string(name) + " of type " +
         std::string(want);
}

void appendQuoted(std::string& out, std::string_view text) {
  // Plain printable ASCII needs no escape at all: the common case, taken without a JSON value.
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += encodeCompact(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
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
