// The key list decoded as a stream of parse events. A list of 50,000 keys is some 7 MB of text; as
// a document it took several times that in memory, and its keys again, all at once.
#include <algorithm>
#include <array>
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

// One member's value as read, until the key's end decides which of its occurrences counts.
struct Pending {
  size_t position = kNone;  // of the member's name in the key, as the document builder orders it
  const char* type = "null";
  std::string text;
  int64_t integer = 0;
  bool integral = false;  // `integer` holds the value (a number that fits int64)
  bool boolean = false;
};

// Member names as the document builder places them: a repeated exact name keeps its first
// position, and the last of the names that match (in any letter case) wins.
class Positions {
 public:
  size_t of(const std::string& name) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    names_.push_back(name);
    return names_.size() - 1;
  }
  void clear() { names_.clear(); }

 private:
  std::vector<std::string> names_;  // only names that matter: a handful
};

class KeyListReader {
 public:
  KeyListReader(const std::vector<std::string_view>& path, const std::function<bool(const Key&)>& keep)
      : path_(path), keep_(keep), outerNames_(path.size()) {}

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
  bool null() { return scalar("null"); }
  bool boolean(bool v) {
    pending().boolean = v;
    return scalar("boolean");
  }
  bool number_integer(Json::number_integer_t v) {
    pending().integer = v;
    pending().integral = true;
    return scalar("number");
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    bool fits = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    pending().integer = fits ? static_cast<int64_t>(v) : 0;
    pending().integral = fits;
    return scalar("number");
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("number"); }
  bool string(Json::string_t& v) {
    pending().text = std::move(v);
    return scalar("string");
  }
  bool binary(Json::binary_t&) { return scalar("binary"); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (skipping_ > 0) return true;
    if (at_ == At::Key) {
      field_ = fieldOf(name);
      if (field_ != kNone) {
        scratch_ = Pending{};
        scratch_.position = names_.of(name);
      }
    } else if (at_ == At::Outer) {
      listNext_ = str::equalFold(name, path_[level()]);
      if (listNext_) nextPosition_ = outerNames_[level()].of(name);
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return stop(e.what());
  }

  Result<std::vector<Key>> result(bool parsed) {
    if (!parsed) return fail(refused_ ? error_ : "invalid JSON: " + error_);
    if (listError_) return fail(*listError_);
    return std::move(list_);
  }

 private:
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

  // Where a scalar's detail goes: the key member being read, or a scratch that nobody reads.
  Pending& pending() { return scratch_; }

  bool scalar(const char* type) {
    if (!count()) return false;
    if (skipping_ > 0) return true;
    switch (at_) {
      case At::Root:
        if (path_.empty()) {
          beginCandidate({});
          endCandidate(std::string_view(type) == "null" ? nullptr : type);
        }
        at_ = At::Done;
        break;
      case At::Outer:
        if (listNext_) {
          listNext_ = false;
          beginCandidate(nextPath());
          // Where a scope on the way should be, a value that is none holds no list.
          bool last = level() + 1 == path_.size();
          endCandidate(last && std::string_view(type) != "null" ? type : nullptr);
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
    scratch_ = Pending{};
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
          endCandidate("object");
          at_ = At::Done;
          return skip();
        }
        if (!object) {
          at_ = At::Done;
          return skip();
        }
        outerNames_[0].clear();
        return enter(At::Outer);
      case At::Outer: {
        if (!listNext_) return skip();
        listNext_ = false;
        std::vector<size_t> position = nextPath();
        beginCandidate(position);
        if (level() + 1 == path_.size()) {
          if (!object) return enter(At::List);
          endCandidate("object");
          return skip();
        }
        // A scope on the way to the list: unless a list turns up inside it, it holds none.
        endCandidate(nullptr);
        if (!object) return skip();
        prefix_ = std::move(position);
        outerNames_[level()].clear();
        return enter(At::Outer);
      }
      case At::List:
        if (!object) return element("array") && skip();
        if (!countEntry()) return false;
        key_ = Key{};
        names_.clear();
        field_ = kNone;
        return enter(At::Key);
      case At::Key:
        settle(object ? "object" : "array");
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
    refused_ = true;
    return stop("the key list has more than " + std::to_string(kMaxKeys) + " keys; refusing it");
  }

  // A list's element that is no object: null is an empty key, anything else fails the list.
  bool element(const char* type) {
    if (!countEntry()) return false;
    if (std::string_view(type) == "null") {
      offer(Key{});
    } else if (!candidateError_) {
      candidateError_ = "json: cannot unmarshal " + std::string(type) + " into Go value of type panel.Key";
    }
    return true;
  }

  // A value of the key being read: kept if it belongs to one of the key's members and is the
  // occurrence that the document builder would have kept.
  void settle(const char* type) {
    if (field_ == kNone) return;
    Pending& slot = fields_[field_];
    if (slot.position != kNone && scratch_.position < slot.position) return;
    scratch_.type = type;
    slot = std::move(scratch_);
    field_ = kNone;
  }

  void finishKey() {
    std::optional<std::string> error;
    auto take = [&](Field f, std::string_view want, auto&& apply) {
      Pending& slot = fields_[f];
      std::string_view type = slot.type;
      if (slot.position != kNone && type != "null" && !error) {
        if (!apply(slot)) error = jsonx::typeError(kFieldNames[f], want, type);
      }
    };
    take(kID, "int64", [&](Pending& p) {
      if (std::string_view(p.type) != "number" || !p.integral) return false;
      key_.ID = p.integer;
      return true;
    });
    for (Field f : {kName, kVPNName, kServiceName, kServiceType}) {
      std::string& out = f == kName          ? key_.Name
                         : f == kVPNName     ? key_.VPNName
                         : f == kServiceName ? key_.ServiceName
                                             : key_.ServiceType;
      take(f, "string", [&](Pending& p) {
        if (std::string_view(p.type) != "string") return false;
        out = std::move(p.text);
        return true;
      });
    }
    take(kFrozen, "bool", [&](Pending& p) {
      if (std::string_view(p.type) != "boolean") return false;
      key_.Frozen = p.boolean;
      return true;
    });
    for (Pending& slot : fields_) slot = Pending{};
    if (error) {
      if (!candidateError_) candidateError_ = std::move(error);
      return;
    }
    offer(std::move(key_));
  }

  void offer(Key key) {
    if (candidateError_) return;  // the list fails anyway: keep nothing more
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

  // The candidate ends: `wrongType` names its type when it was no list (and not null).
  void endCandidate(const char* wrongType) {
    if (wrongType && !candidateError_) {
      candidateError_ =
          "json: cannot unmarshal " + std::string(wrongType) + " into Go value of type []panel.Key";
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

  Key key_;
  Positions names_;
  size_t field_ = kNone;
  Pending scratch_;
  std::array<Pending, kFieldCount> fields_;
};

}  // namespace

Result<std::vector<Key>> decodeKeys(std::string_view text, const std::vector<std::string_view>& path,
                                    const std::function<bool(const Key&)>& keep) {
  {
    KeyListReader fast(path, keep);
    // Each key is an object: their count bounds the list's length, so that the list takes its
    // memory once instead of twice over while it doubles.
    fast.expect(std::min<size_t>(std::count(text.begin(), text.end(), '{'), kMaxKeys));
    jsonscan::Scan scanned = jsonscan::scan(text, fast);
    if (scanned != jsonscan::Scan::Syntax) return fast.result(scanned == jsonscan::Scan::Done);
    // A syntax error: nlohmann's parser says what is wrong, in its own words.
  }
  KeyListReader reader(path, keep);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return reader.result(parsed);
}

}  // namespace panel
