// The key list decoded as a stream of parse events. A list of 50,000 keys is some 7 MB of text; as
// a document it took several times that in memory, and its keys again, all at once.
#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <limits>
#include <optional>

#include "base/cancel.h"
#include "base/jsonscan.h"
#include "base/strings.h"
#include "panel/panel.h"

namespace panel {
namespace {

using Json = jsonx::Json;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The members of a key, in the order keyFromJson checks them.
enum Field { kID, kName, kVPNName, kServiceName, kServiceType, kFrozen, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"id",           "name",         "vpn_name",
                                                                   "service_name", "service_type", "frozen"};

// A value's JSON type, named as the decoding errors name it.
enum class Type : uint8_t { Null, Boolean, Number, String, Binary, Object, Array };
constexpr std::array<std::string_view, 7> kTypeNames = {"null",   "boolean", "number", "string",
                                                        "binary", "object",  "array"};
std::string_view nameOf(Type type) {
  return kTypeNames[static_cast<size_t>(type)];
}

// One member's value as read, until the key's end decides which of its occurrences counts.
struct Pending {
  size_t position = kNone;  // of the member's name in the key, as the document builder orders it
  Type type = Type::Null;
  std::string text;
  int64_t integer = 0;
  bool integral = false;  // `integer` holds the value (a number that fits int64)
  bool boolean = false;
};

// Member names as the document builder places them: a repeated exact name keeps its first
// position, and the last of the names that match (in any letter case) wins.
class Positions {
 public:
  // `inText`: the name is a view into the text being read, which outlives the reader, and is kept
  // as it is; any other is copied.
  size_t of(std::string_view name, bool inText) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    names_.push_back(inText ? name : std::string_view(copies_.emplace_front(name)));
    return names_.size() - 1;
  }
  void clear() {
    names_.clear();
    copies_.clear();
  }

 private:
  std::vector<std::string_view> names_;    // only names that matter: a handful
  std::forward_list<std::string> copies_;  // names with escapes, or all when nlohmann's parser reads
};

// A string member of an object on the list's path, read as jsonx::member and getString read it
// from the document: the last of the names that match in any letter case, with its latest value.
struct Side {
  Positions names;  // of the object it is read in
  size_t position = kNone;
  Type type = Type::Null;
  std::string text;
};

// What sign-in reads beside the list in its answer: the document's type, "token" at its root, and
// "login" in the "user" that counts.
struct LoginFields {
  Type root = Type::Null;
  Side token;
  size_t userPosition = kNone;
  Type user = Type::Null;
  Side login;
};

class KeyListReader {
 public:
  // With `checkOnly`, the list is checked as it would be decoded but no key is made or kept.
  KeyListReader(const std::vector<std::string_view>& path, const std::function<bool(const Key&)>& keep,
                bool checkOnly = false)
      : path_(path), keep_(keep), checkOnly_(checkOnly), outerNames_(path.size()) {}

  // Reads the sign-in answer's fields too (along the path "user", "keys"), and goes on past an
  // oversized list, as a parse of the whole answer would, noting the refusal for after them.
  void readLogin(LoginFields& fields) { login_ = &fields; }

  // The member a name stands for. Panels write the names as they are spelt here, so an exact
  // match is tried first; Unicode case folding only for the rest.
  static size_t fieldOf(std::string_view name) {
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (name == kFieldNames[f]) return f;
    }
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (str::equalFold(name, kFieldNames[f])) return f;
    }
    return kNone;
  }

  void expect(size_t keys) { expected_ = keys; }

  // -- parse events --
  bool null() { return scalar(Type::Null); }
  bool boolean(bool v) {
    if (Pending* slot = member()) slot->boolean = v;
    return scalar(Type::Boolean);
  }
  bool number_integer(Json::number_integer_t v) {
    if (Pending* slot = member()) {
      slot->integer = v;
      slot->integral = true;
    }
    return scalar(Type::Number);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (Pending* slot = member()) {
      bool fits = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      slot->integer = fits ? static_cast<int64_t>(v) : 0;
      slot->integral = fits;
    }
    return scalar(Type::Number);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    if (Pending* slot = member()) slot->integral = false;
    return scalar(Type::Number);
  }
  bool string(Json::string_t& v) {
    // A check alone needs the type, not the text: the reader keeps its buffer for the next one.
    if (Pending* slot = member(); slot && !checkOnly_) slot->text = std::move(v);
    if (sideNext_ && at_ == At::Outer && skipping_ == 0) sideNext_->text = v;
    return scalar(Type::String);
  }
  // A string without escapes, still in the text: copied only where it is kept.
  bool stringText(std::string_view v) {
    if (Pending* slot = member(); slot && !checkOnly_) slot->text.assign(v);
    if (sideNext_ && at_ == At::Outer && skipping_ == 0) sideNext_->text.assign(v);
    return scalar(Type::String);
  }
  bool binary(Json::binary_t&) { return scalar(Type::Binary); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) { return readKey(name, false); }
  bool keyText(std::string_view name) { return readKey(name, true); }

  // -- the rest of the parse events --
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return stop(e.what());
  }
  // The parser threw instead of reporting: the text failed for `why`.
  void failed(std::string why) { stop(std::move(why)); }

  Result<std::vector<Key>> result(bool parsed) {
    if (!parsed) return fail(refused_ ? error_ : "invalid JSON: " + error_);
    if (overBound_) return fail(refusal());
    if (listError_) return fail(*listError_);
    return std::move(list_);
  }

 private:
  // A member name; `inText`: a view into the text (see Positions).
  bool readKey(std::string_view name, bool inText) {
    if (skipping_ > 0) return true;
    if (at_ == At::Key) {
      // Whether this occurrence is the one the document builder would keep is known now: the
      // value goes straight to the member's slot, or nowhere.
      target_ = nullptr;
      if (size_t field = fieldOf(name); field != kNone) {
        size_t position = names_.of(name, inText);
        Pending& slot = fields_[field];
        if (slot.position == kNone || position >= slot.position) {
          slot.position = position;
          target_ = &slot;
        }
      }
    } else if (at_ == At::Outer) {
      listNext_ = str::equalFold(name, path_[level()]);
      if (listNext_) nextPosition_ = outerNames_[level()].of(name, inText);
      sideNext_ = nullptr;
      if (login_ && !listNext_) {
        if (level() == 0 && str::equalFold(name, "token")) {
          sideNext_ = sideOccurrence(login_->token, name, inText);
        } else if (level() == 1 && inUser_ && str::equalFold(name, "login")) {
          sideNext_ = sideOccurrence(login_->login, name, inText);
        }
      }
    }
    return true;
  }

  // Where the parser is. Outer: the document's object that holds the list as a member; List: the
  // list; Key: one of its keys. Anything else is skipped.
  enum class At { Root, Outer, List, Key, Done };

  bool stop(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool count() {
    if (++values_ > jsonx::kMaxValues)
      return stop("more than " + std::to_string(jsonx::kMaxValues) + " values");
    if (cancel::requested()) return stop("parse cut short: shutting down");
    return true;
  }

  static std::string refusal() {
    return "the key list has more than " + std::to_string(kMaxKeys) + " keys; refusing it";
  }

  // `side`, when this occurrence of its name is the one that counts.
  static Side* sideOccurrence(Side& side, std::string_view name, bool inText) {
    size_t position = side.names.of(name, inText);
    if (side.position != kNone && position < side.position) return nullptr;
    side.position = position;
    return &side;
  }

  // A value of the path's first name, "user", starts at the root: whether it is the one that
  // counts (then its "login" is read afresh).
  bool noteUser(Type type) {
    if (!login_ || level() != 0) return false;
    if (login_->userPosition != kNone && nextPosition_ < login_->userPosition) return false;
    login_->userPosition = nextPosition_;
    login_->user = type;
    login_->login = Side{};
    return true;
  }

  // The value of a side member has been read.
  bool settleSide(Type type) {
    if (!sideNext_) return false;
    sideNext_->type = type;
    sideNext_ = nullptr;
    return true;
  }

  // The slot of the key member whose value comes now, if that value is the one that counts.
  Pending* member() const { return at_ == At::Key && skipping_ == 0 ? target_ : nullptr; }

  // A member's value of `type` has been read: the slot it went to takes its type.
  void settle(Type type) {
    if (!target_) return;
    target_->type = type;
    target_ = nullptr;
  }

  bool scalar(Type type) {
    if (!count()) return false;
    if (skipping_ > 0) return true;
    switch (at_) {
      case At::Root:
        if (path_.empty()) {
          beginCandidate({});
          endCandidate(type == Type::Null ? nullptr : &type);
        }
        if (login_) login_->root = type;
        at_ = At::Done;
        break;
      case At::Outer:
        if (settleSide(type)) break;
        if (listNext_) {
          noteUser(type);
          listNext_ = false;
          beginCandidate(nextPath());
          // Where a scope on the way should be, a value that is none holds no list.
          bool last = level() + 1 == path_.size();
          endCandidate(last && type != Type::Null ? &type : nullptr);
        }
        break;
      case At::List:
        if (!element(type)) return false;
        break;
      case At::Key:
        settle(type);
        break;
      case At::Done:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ >= jsonx::kMaxDepth) {
      return stop("nesting deeper than " + std::to_string(jsonx::kMaxDepth) + " levels");
    }
    if (!count()) return false;
    ++depth_;
    if (skipping_ > 0) return skip();
    switch (at_) {
      case At::Root:
        if (path_.empty()) {
          beginCandidate({});
          if (!object) return enter(At::List);
          Type found = Type::Object;
          endCandidate(&found);
          at_ = At::Done;
          return skip();
        }
        if (login_) login_->root = object ? Type::Object : Type::Array;
        if (!object) {
          at_ = At::Done;
          return skip();
        }
        outerNames_[0].clear();
        return enter(At::Outer);
      case At::Outer: {
        if (settleSide(object ? Type::Object : Type::Array)) return skip();
        if (!listNext_) return skip();
        bool user = noteUser(object ? Type::Object : Type::Array);
        listNext_ = false;
        std::vector<size_t> position = nextPath();
        beginCandidate(position);
        if (level() + 1 == path_.size()) {
          if (!object) return enter(At::List);
          Type found = Type::Object;
          endCandidate(&found);
          return skip();
        }
        // A scope on the way to the list: unless a list turns up inside it, it holds none.
        endCandidate(nullptr);
        if (!object) return skip();
        prefix_ = std::move(position);
        outerNames_[level()].clear();
        inUser_ = user;
        return enter(At::Outer);
      }
      case At::List:
        if (!object) return element(Type::Array) && skip();
        if (!countEntry()) return false;
        names_.clear();
        target_ = nullptr;
        return enter(At::Key);
      case At::Key:
        settle(object ? Type::Object : Type::Array);
        return skip();
      case At::Done:
        return skip();
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    At was = at_;
    at_ = stack_.back();
    stack_.pop_back();
    if (was == At::Key) {
      finishKey();
    } else if (was == At::List) {
      endCandidate(nullptr);
    } else if (was == At::Outer && !prefix_.empty()) {
      prefix_.pop_back();
    }
    if (at_ == At::Root) at_ = At::Done;
    return true;
  }

  bool enter(At where) {
    stack_.push_back(at_);
    at_ = where;
    return true;
  }

  bool skip() {
    ++skipping_;
    return true;
  }

  bool countEntry() {
    if (++entries_ <= kMaxKeys) return true;
    if (login_) {
      overBound_ = true;  // nothing is kept: the rest of the answer is still read
      return true;
    }
    refused_ = true;
    return stop(refusal());
  }

  // A list's element that is no object: null is an empty key, anything else fails the list.
  bool element(Type type) {
    if (!countEntry()) return false;
    if (type == Type::Null) {
      offer(Key{});
    } else if (!candidateError_) {
      candidateError_ =
          "json: cannot unmarshal " + std::string(nameOf(type)) + " into Go value of type panel.Key";
    }
    return true;
  }

  void finishKey() {
    Key key;
    std::optional<std::string> error;
    auto take = [&](Field f, Type want, std::string_view wantName, auto&& apply) {
      Pending& slot = fields_[f];
      if (slot.position == kNone || slot.type == Type::Null || error) return;
      if (slot.type != want || !apply(slot))
        error = jsonx::typeError(kFieldNames[f], wantName, nameOf(slot.type));
    };
    take(kID, Type::Number, "int64", [&](Pending& p) {
      key.ID = p.integer;
      return p.integral;
    });
    for (Field f : {kName, kVPNName, kServiceName, kServiceType}) {
      std::string& out = f == kName          ? key.Name
                         : f == kVPNName     ? key.VPNName
                         : f == kServiceName ? key.ServiceName
                                             : key.ServiceType;
      take(f, Type::String, "string", [&](Pending& p) {
        out = std::move(p.text);
        return true;
      });
    }
    take(kFrozen, Type::Boolean, "bool", [&](Pending& p) {
      key.Frozen = p.boolean;
      return true;
    });
    for (Pending& slot : fields_) slot.position = kNone;  // the other fields are set with it
    if (error) {
      if (!candidateError_) candidateError_ = std::move(error);
      return;
    }
    offer(std::move(key));
  }

  void offer(Key&& key) {
    if (candidateError_ || checkOnly_) return;  // the list fails anyway, or nothing is kept
    if (keep_ && !keep_(key)) return;
    if (candidate_.capacity() == 0) candidate_.reserve(expected_);  // once a key is kept at all
    candidate_.push_back(std::move(key));
  }

  static bool insideOf(const std::vector<size_t>& inner, const std::vector<size_t>& outer) {
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
  }

  // How deep along the path the parser is: the number of its names already matched.
  size_t level() const { return prefix_.size(); }
  std::vector<size_t> nextPath() const {
    std::vector<size_t> position = prefix_;
    position.push_back(nextPosition_);
    return position;
  }

  // A list (or what stands where it should be) starts. The one at the highest position wins, as
  // jsonx::member picks it at each step of the path: positions compare name by name along it, and
  // a list inside a scope comes after the scope's own "no list".
  void beginCandidate(std::vector<size_t> position) {
    candidatePosition_ = std::move(position);
    candidate_.clear();
    candidateError_.reset();
    entries_ = 0;
  }

  // The candidate ends: `wrongType` is its type when it was no list (and not null).
  void endCandidate(const Type* wrongType) {
    if (wrongType && !candidateError_) {
      candidateError_ =
          "json: cannot unmarshal " + std::string(nameOf(*wrongType)) + " into Go value of type []panel.Key";
    }
    // A later value under an exact repeat of a name replaces the earlier one, and so everything the
    // earlier one held: a winner inside the same position loses to it.
    if (winner_ && candidatePosition_ < *winner_ && !insideOf(*winner_, candidatePosition_)) return;
    winner_ = candidatePosition_;
    list_ = std::move(candidate_);
    listError_ = std::move(candidateError_);
    candidate_ = {};
    candidateError_.reset();
  }

  const std::vector<std::string_view>& path_;
  const std::function<bool(const Key&)>& keep_;
  const bool checkOnly_;

  At at_ = At::Root;
  std::vector<At> stack_;
  size_t depth_ = 0;
  size_t skipping_ = 0;
  size_t values_ = 0;
  std::string error_;
  bool refused_ = false;  // stopped by the key bound, not by the text

  std::vector<Positions> outerNames_;  // per step of the path
  std::vector<size_t> prefix_;         // positions of the path's names matched so far
  bool listNext_ = false;              // the next value is the path's next step
  size_t nextPosition_ = 0;

  size_t expected_ = 0;  // keys the text can hold at most
  std::vector<size_t> candidatePosition_;
  std::vector<Key> candidate_;
  std::optional<std::string> candidateError_;
  size_t entries_ = 0;
  std::optional<std::vector<size_t>> winner_;
  std::vector<Key> list_;
  std::optional<std::string> listError_;

  Positions names_;
  Pending* target_ = nullptr;  // where the value of the member being read goes, if it counts
  std::array<Pending, kFieldCount> fields_;

  LoginFields* login_ = nullptr;
  Side* sideNext_ = nullptr;  // the next value is this side member's
  bool inUser_ = false;       // in the "user" object that counts
  bool overBound_ = false;    // a list went past the bound (read on only for the sign-in answer)
};

// How many objects `text` holds at most: '{' outside strings and inside them alike.
size_t countBraces(std::string_view text) {
  size_t n = 0;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  return n;
}

// Reads `text` with a reader made by `make` and hands it to `finish` with whether the text was read
// whole (false: the reader's error says why). The fast scanner reads it first; on a syntax error a
// fresh reader goes through nlohmann's parser, which says what is wrong, in its own words.
template <class Make, class Finish>
auto readWith(std::string_view text, const Make& make, const Finish& finish) {
  {
    KeyListReader fast = make();
    jsonscan::Scan scanned = jsonscan::scan(text, fast);
    if (scanned != jsonscan::Scan::Syntax) return finish(fast, scanned == jsonscan::Scan::Done);
  }
  KeyListReader reader = make();
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    reader.failed(e.what());
  }
  return finish(reader, parsed);
}

}  // namespace

Result<std::vector<Key>> decodeKeys(std::string_view text, const std::vector<std::string_view>& path,
                                    const std::function<bool(const Key&)>& keep) {
  // Each key is an object: their count bounds the list's length, so that the list takes its
  // memory once instead of twice over while it doubles.
  const size_t most = std::min(countBraces(text), kMaxKeys);
  auto make = [&] {
    KeyListReader reader(path, keep);
    reader.expect(most);
    return reader;
  };
  return readWith(text, make, [](KeyListReader& reader, bool whole) { return reader.result(whole); });
}

Result<LoginAnswer> readLoginAnswer(std::string_view text) {
  static const std::vector<std::string_view> kPath = {"user", "keys"};
  static const std::function<bool(const Key&)> kKeepAll;
  LoginFields fields;
  auto make = [&] {
    fields = LoginFields{};
    KeyListReader reader(kPath, kKeepAll, true);
    reader.readLogin(fields);
    return reader;
  };
  return readWith(text, make, [&](KeyListReader& reader, bool whole) -> Result<LoginAnswer> {
    // A text that is no JSON (or too much of it) fails first, as its parse would.
    if (!whole) return fail(reader.result(false).error());
    LoginAnswer answer;
    if (fields.root != Type::Object && fields.root != Type::Null) {
      return fail("json: cannot unmarshal " + std::string(nameOf(fields.root)) +
                  " into Go value of type panel.LoginResult");
    }
    auto read = [](const Side& side, std::string_view name, std::string& out) -> Status {
      if (side.position == kNone || side.type == Type::Null) return {};
      if (side.type != Type::String) return fail(jsonx::typeError(name, "string", nameOf(side.type)));
      out = side.text;
      return {};
    };
    if (auto ok = read(fields.token, "token", answer.token); !ok) return fail(ok.error());
    if (fields.userPosition != kNone && fields.user != Type::Null) {
      if (fields.user != Type::Object) {
        return fail("json: cannot unmarshal " + std::string(nameOf(fields.user)) +
                    " into Go struct field LoginResult.user");
      }
      if (auto ok = read(fields.login, "login", answer.login); !ok) return fail(ok.error());
    }
    if (auto keys = reader.result(true); !keys) return fail(keys.error());
    return answer;
  });
}

}  // namespace panel
