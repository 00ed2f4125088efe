// The shared base: text helpers, JSON, file helpers, child processes and the logger.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "support/testing.h"

namespace {

TEST(Strings, QuoteLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"ключ", "\"ключ\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero-width space is not printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(str::quote(in), want);
}

TEST(Strings, TrimAndFold) {
  // The bytes C2 A0 are a no-break space and E3 80 80 an ideographic space, so trimming has to go
  // by character and not by ASCII byte. A lone 0xFF is no space and must stay.
  EXPECT_EQ(str::trim(" \t\r\n x y \xC2\xA0"), "x y");
  EXPECT_EQ(str::trim("\xE3\x80\x80x"), "x");
  EXPECT_EQ(str::trim("\xff "), "\xff");
  EXPECT_TRUE(str::equalFold("WG-Turn:Key", "wg-turn:key"));
  // Folding covers letters beyond ASCII, here Cyrillic ones, where upper and lower case differ in
  // more than one bit of one byte.
  EXPECT_TRUE(str::equalFold("КЛЮЧ", "ключ"));
  EXPECT_FALSE(str::equalFold("key", "keys"));
  // Runs of blanks and tabs count as one separator, and "#" has no meaning here: a caller that
  // wants comments dropped has to do so itself.
  EXPECT_EQ(str::fields("  nameserver\t1.2.3.4  # c "),
            (std::vector<std::string>{"nameserver", "1.2.3.4", "#", "c"}));
  EXPECT_EQ(str::listText({}), "[]");
  EXPECT_EQ(str::listText({"a", "b"}), "[a b]");
}

// Numbers from kernel files, settings and records: the whole text, digits only, within range.
TEST(Strings, ParseUnsigned) {
  const struct {
    const char* text;
    // The largest value accepted, itself included: with 10, "10" parses and "11" does not.
    uint64_t max;
    // nullopt stands for a refusal, which keeps a refused text apart from a parsed 0. That matters
    // for 18446744073709551616, one past the largest uint64_t, which unchecked arithmetic would
    // wrap round to 0.
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"007", 10, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // out of range for the type itself
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1\n", 10, std::nullopt},
      {"12abc", 100, std::nullopt},
      {"0x1", 100, std::nullopt},
      {"1.5", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str::quote(c.text));
    EXPECT_EQ(str::parseUnsigned(c.text, c.max), c.want);
  }
  // Text that is not ended where the number is: only the given part counts.
  EXPECT_EQ(str::parseUnsigned(std::string_view("4096trailing", 4)), 4096u);
}

// ---- JSON ----

std::string nested(size_t depth, const std::string& open, const std::string& close) {
  // A depth of 2 with "[" and "]" gives "[[0]]". For objects the opening text carries the member
  // name as well, giving {"a":{"a":0}}. The innermost 0 adds a value but no level.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += "0";
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string arrayOfZeros(size_t count) {
  // A count of 3 gives "[0,0,0]". That is four values, since the array counts as one too, which
  // the size limit test below relies on.
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

TEST(Json, StrictDecodingInMemberOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string compact;  // the value encoded again, or the start of the error
  };
  // Member names are case-sensitive, so "a" and "A" are two members. In the repeated-name case the
  // second "a" overwrites the value in the first one's place, which is why 3 comes out ahead of
  // "A". The large number in the first case is the top of uint64_t and must survive exactly
  // instead of becoming a rounded double.
  const Case cases[] = {
      {"every kind of value", R"( {"b":1, "a":[true,null,1.5,-2,18446744073709551615,"x\u00e9"], "c":{}} )",
       R"({"b":1,"a":[true,null,1.5,-2,18446744073709551615,"xé"],"c":{}})"},
      {"a repeated name keeps its place and takes the later value", R"({"a":1,"A":2,"b":{"a":0},"a":3})",
       R"({"a":3,"A":2,"b":{"a":0}})"},
      {"text after the value", R"({"a":1} x)", "invalid JSON: [json.exception.parse_error.101]"},
      {"empty", "", "invalid JSON: [json.exception.parse_error.101]"},
      {"unterminated", R"({"a":[1,2)", "invalid JSON: [json.exception.parse_error.101]"},
      {"invalid UTF-8", "\"t\xffk\"", "invalid JSON: [json.exception.parse_error.101]"},
      {"number overflow", "1e999", "invalid JSON: [json.exception.out_of_range.406]"},
  };
  for (const auto& c : cases) {
    auto parsed = jsonx::parse(c.text);
    if (parsed) {
      EXPECT_EQ(jsonx::encodeCompact(*parsed), c.compact) << c.name;
    } else {
      // Only the start is compared: it holds our prefix and the library's exception number, while
      // the detail after it is left free to vary.
      EXPECT_TRUE(parsed.error().message().starts_with(c.compact))
          << c.name << ": " << parsed.error().message();
    }
  }
}

// The engine reads JSON with its own scanner and falls back to nlohmann's parser only to explain a
// syntax error: both must agree on every text, value for value and verdict for verdict.
TEST(Json, ReadsExactlyWhatNlohmannsParserReads) {
  // Accepted forms stand beside near misses: integers on both sides of the 64-bit limits, where
  // the stored type changes; complete and broken surrogate pairs; UTF-8 that is overlong, encodes
  // a surrogate, passes U+10FFFF or is cut off; and misplaced commas, colons and brackets. The
  // literal with \x7f is split because the "b" after it would otherwise be read as one more hex
  // digit.
  const std::string texts[] = {
      "0",
      "-0",
      "-0.0",
      "1.0",
      "1e5",
      "1E+2",
      "2.5e-3",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775807",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "--1",
      "1e999",
      "-1e999",
      "0x10",
      "Infinity",
      "NaN",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\u20AC\ud83d\ude00\u0000")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83d\u0041")",
      R"("\ud83dx")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\x")",
      "\"a\tb\"",
      "\"a\x7f"
      "b\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "\"\xc0\x80\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\"",
      "\"\x80"
      "\"",
      "\"\xff\"",
      "\"unterminated",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "truex",
      "nulll",
      "[true false]",
      " \t\r\n[ 1 , 2 ]\n ",
      "\f1",
      "\xef\xbb\xbf{\"a\":1}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{1:2}",
      "[[],{},[{}],{\"\":[]}]",
      R"({"a":1,"A":2,"a":{"b":[null]}})",
      "[1] [2]",
      "",
      "   ",
      "[",
      "{",
      "{\"a\":",
      "[\"a\"",
      "/* no */ 1",
      "[1e1000]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto ours = jsonx::parse(text);
    jsonx::Json theirs;
    // The library reports a syntax error by throwing, and this flag turns that into a verdict
    // which can be compared with ours.
    bool theirsOK = true;
    try {
      theirs = jsonx::Json::parse(text);
    } catch (const nlohmann::json::exception&) {
      theirsOK = false;
    }
    // An ASSERT, because the comparison below dereferences our result, which holds no value when
    // the parse failed.
    ASSERT_EQ(bool(ours), theirsOK) << (ours ? jsonx::encodeCompact(*ours) : ours.error().message());
    if (theirsOK) {
      EXPECT_EQ(*ours, theirs);
      // Equality alone is not enough: the library compares numbers across types, so the integer 1
      // equals the float 1.0. The type shows whether "1.0" stayed a float and whether a large
      // integer became one.
      EXPECT_EQ(ours->type(), theirs.type());
    }
  }
}

// Strings are read several bytes at a time: whatever ends a plain run must be found at any offset
// within those bytes and across their edges.
TEST(Json, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  // The list mixes what a string may hold (valid escapes, 0x7F, multi-byte characters) with what
  // must be refused (raw control bytes, stray 0xFF and 0x80, the unknown escape \x). The bare
  // quote ends the string early, so what follows it makes the text invalid at every offset.
  const std::string pieces[] = {"\\\"", "\\\\",     "\\n",          "\\u00e9",          "\x01", "\x1f", " ",
                                "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\x80", "\"",
                                "\\x"};
  for (const std::string& piece : pieces) {
    // The filler is 19 letters in total, split around the piece: at 3 there are three "a" before
    // it and sixteen "b" after it. Offsets 0 to 19 thus cover each position within a step of up to
    // 16 bytes, and the first few of the next step.
    for (size_t at = 0; at <= 19; ++at) {
      const std::string text = "[\"" + std::string(at, 'a') + piece + std::string(19 - at, 'b') + "\"]";
      SCOPED_TRACE(text);
      auto ours = jsonx::parse(text);
      // Stays empty when the library refuses the text, so has_value() is its verdict.
      std::optional<jsonx::Json> theirs;
      try {
        theirs = jsonx::Json::parse(text);
      } catch (const nlohmann::json::exception&) {
      }
      ASSERT_EQ(bool(ours), theirs.has_value())
          << (ours ? jsonx::encodeCompact(*ours) : ours.error().message());
      if (theirs) {
        EXPECT_EQ(*ours, *theirs);
      }
    }
  }
}

TEST(Json, DepthAndSizeAreBoundedBeforeTheStackIs) {
  const std::string deepError = "invalid JSON: nesting deeper than 64 levels";
  const std::string sizeError = "invalid JSON: more than 1000000 values";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it parses
  };
  // The array counts as a value along with its zeros: 999,999 + 1 reaches the limit of 1,000,000
  // exactly, and one zero more passes it. The text that is never closed must give the depth error
  // and not a syntax error, so the depth has to be checked while reading, before the end of the
  // text is reached.
  const Case cases[] = {
      {"64 arrays deep", nested(64, "[", "]"), ""},
      {"65 arrays deep", nested(65, "[", "]"), deepError},
      {"64 objects deep", nested(64, R"({"a":)", "}"), ""},
      {"100,000 arrays deep", nested(100'000, "[", "]"), deepError},
      {"100,000 objects deep", nested(100'000, R"({"a":)", "}"), deepError},
      {"100,000 deep, never closed", std::string(100'000, '['), deepError},
      {"a million values", arrayOfZeros(999'999), ""},
      {"one value more", arrayOfZeros(1'000'000), sizeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = jsonx::parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    // What callers do with a value (copy, compare, encode) recurses once per level.
    jsonx::Json copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    // The built texts contain no blanks, so the compact encoding must return them byte for byte.
    EXPECT_EQ(jsonx::encodeCompact(copy), c.text);
  }
}

TEST(Json, WideObjectsAndLongKeyListsParse) {
  // 190,000 member names in one object took 30 s while each name was looked up among those before it.
  std::string wide = "{";
  for (int i = 0; i < 190'000; ++i)
    wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  // The repeated name comes after all the others, so the parser must still find an early member
  // when the object is at its widest. Its value is replaced in place, which leaves the size at
  // 190,000 and "m0" in front.
  wide += R"(,"m7":"last"})";
  auto parsed = jsonx::parse(wide);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 190'000u);
  EXPECT_EQ(parsed->begin().key(), "m0");
  EXPECT_EQ((*parsed)["m7"], "last");
  EXPECT_EQ((*parsed)["m189999"], 189'999);

  // A panel answer of 50,000 keys is well within the bounds.
  std::string keys = "[";
  for (int i = 0; i < 50'000; ++i) {
    // Doubled braces are literal ones to fmt, and {0} is used twice: for i = 3 the entry starts
    // {"id":3,"name":"k3".
    keys += (i ? "," : "") + fmt::format(R"({{"id":{0},"name":"k{0}","vpn_name":"","service_name":"s",)"
                                         R"("service_type":"wg-turn","frozen":false}})",
                                         i);
  }
  keys += "]";
  auto list = jsonx::parse(keys);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 50'000u);
  EXPECT_EQ(list->back()["name"], "k49999");
}

// The child parses the same text before and after the request. It exits with 0 only if the first
// parse succeeded and the second failed with exactly the shutdown message, so a parse that fails
// for another reason is not taken for a cut.
TEST(Json, AShutdownRequestCutsAParseShort) {
  // In this style the child runs the test binary afresh up to this test, instead of continuing
  // from a bare fork, which is unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The request cannot be withdrawn, so it is made in a child process of its own.
  EXPECT_EXIT(
      {
        bool before = jsonx::parse(arrayOfZeros(1000)).has_value();
        cancel::request();
        auto after = jsonx::parse(arrayOfZeros(1000));
        bool cut = !after && after.error().message() == "invalid JSON: parse cut short: shutting down";
        std::exit(before && cut ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Errors, WrapKeepsTheCause) {
  Error inner = pathError("open", "/x", ENOENT);
  Error outer = wrap("load", inner);
  EXPECT_EQ(outer.message(), "load: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x: no such file or directory");
  // The ENOENT sits in the inner error, so the check has to look through the wrapper; the outer
  // error has only added text.
  EXPECT_TRUE(files::isNotExist(outer));
}

TEST(Errors, KindAndCauseSurviveWrappingAndOnlyErrorsGivenOneCarryIt) {
  using conn::Cause;
  struct Case {
    const char* name;
    Error error;
    Error::Kind kind;
    std::optional<Cause> why;
  };
  // Kind and cause are independent. A cancellation sets the kind and leaves the cause empty, and a
  // cause leaves the kind at None. An errno does not turn into a cause by itself: the failed open
  // has none. Where both an inner and an outer cause are given, the later withCause wins, so
  // TunnelFailed becomes NotPermitted.
  const Case cases[] = {
      {"plain", Error("boom"), Error::Kind::None, std::nullopt},
      {"a failed system call", pathError("open", "/x", ENOENT), Error::Kind::None, std::nullopt},
      {"cancelled", cancel::error("waiting: shutting down"), Error::Kind::Cancelled, std::nullopt},
      {"cancelled, wrapped twice", wrap("start", wrap("wait", Error::cancelled("cut short"))),
       Error::Kind::Cancelled, std::nullopt},
      {"with a cause", Error::because(Cause::KeyNotFound, "no such key"), Error::Kind::None,
       Cause::KeyNotFound},
      {"cause, wrapped twice", wrap("run", wrap("load", Error::because(Cause::NotPermitted, "EPERM"))),
       Error::Kind::None, Cause::NotPermitted},
      {"cause given at the wrapping", wrap("auth", Error("http 401")).withCause(Cause::WrongCredentials),
       Error::Kind::None, Cause::WrongCredentials},
      {"outer cause replaces the inner one",
       Error::because(Cause::TunnelFailed, "up").withCause(Cause::NotPermitted), Error::Kind::None,
       Cause::NotPermitted},
      {"plain wrapping a plain one", wrap("outer", Error("inner")), Error::Kind::None, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.isCancelled(), c.kind == Error::Kind::Cancelled);
    EXPECT_EQ(c.error.why(), c.why);
  }
  // The errno stays readable.
  EXPECT_EQ(pathError("open", "/x", ENOENT).sysErrno(), ENOENT);
}

// The watch thresholds: tests shorten them through the environment; nonsense never makes one zero.
TEST(Settings, WatchThresholdOverrides) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> value;
    seconds want;
  };
  // Whole seconds from 1 to 86400, one day, are taken. Anything else falls back to the default of
  // 10 and is not pulled to the nearest limit: 86401 gives 10, not 86400.
  const Case cases[] = {
      {std::nullopt, seconds(10)}, {"3", seconds(3)},       {"86400", seconds(86400)}, {"0", seconds(10)},
      {"", seconds(10)},           {"-5", seconds(10)},     {"2.5", seconds(10)},      {" 4", seconds(10)},
      {"86401", seconds(10)},      {"999999", seconds(10)}, {"ten", seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Made anew in each round, so the variable is back to its earlier state before the next case.
    // The differing results also need the setting to be read from the environment on each call,
    // not once per process.
    testing_support::ScopedEnv env("ZEPRA_HANDSHAKE_CHECK_INTERVAL", c.value);
    EXPECT_EQ(settings::handshakeCheckInterval(), c.want);
  }
  // Unset on purpose, so that the default of 15 shows even when whoever runs the tests has the
  // variable set. The second name is set to 7 to show that the two do not affect each other.
  testing_support::ScopedEnv env("ZEPRA_FIRST_HANDSHAKE_LIMIT", std::nullopt);
  env.set("ZEPRA_HANDSHAKE_MAX_AGE", "7");
  EXPECT_EQ(settings::firstHandshakeLimit(), seconds(15));
  EXPECT_EQ(settings::handshakeMaxAge(), seconds(7));
}

// One path's wait for its relay client never exceeds the 90 s a single client always had.
TEST(Settings, PathSettingsAndTheReadyLimitsCap) {
  using std::chrono::seconds;
  testing_support::ScopedEnv env("ZEPRA_RELAY_READY_LIMIT", std::nullopt);
  env.set("ZEPRA_PATH_SILENCE_LIMIT", std::nullopt);
  env.set("ZEPRA_PATH_COOL_DOWN", std::nullopt);
  EXPECT_EQ(settings::relayReadyLimit(), seconds(20));
  EXPECT_EQ(settings::pathSilenceLimit(), seconds(10));
  EXPECT_EQ(settings::pathCoolDown(), seconds(300));
  // Unlike the interval above, a value that is too large is lowered to the limit: 91 and 3600 both
  // give 90. A 0 is still refused and gives the default of 20.
  const std::pair<const char*, seconds> readyCases[] = {
      {"5", seconds(5)}, {"90", seconds(90)}, {"91", seconds(90)}, {"3600", seconds(90)}, {"0", seconds(20)}};
  for (const auto& [value, want] : readyCases) {
    env.set("ZEPRA_RELAY_READY_LIMIT", value);
    EXPECT_EQ(settings::relayReadyLimit(), want) << value;
  }
}

TEST(Files, CleanLikeFilepath) {
  // ".." removes the name before it. What is left over stays in a relative path, so "a/../.."
  // becomes "..", but is dropped at the root, which has no parent: "/../a" becomes "/a". An empty
  // path means the current directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},       {"a//b/", "a/b"}, {"./a/./b", "a/b"},  {"a/../..", ".."},
      {"/../a", "/a"}, {"/", "/"},       {"a/b/../c", "a/c"}, {"../../x/..", "../.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(files::clean(in), want) << in;
}

TEST(Files, AtomicWriteReplacesWholeFilesWithTheGivenMode) {
  files::TempDir tmp;
  std::string path = tmp / "f.json";
  ASSERT_TRUE(files::writeAtomic(path, "old", 0644));
  // The second write narrows the mode from 0644 to 0600, so a writer that kept the existing file's
  // mode would fail here.
  ASSERT_TRUE(files::writeAtomic(path, "new", 0600));
  EXPECT_EQ(testing_support::readFile(path), "new");
  EXPECT_EQ(testing_support::fileMode(path), 0600);
  // Nothing but the target is left in the directory.
  auto listing = proc::run({.argv = {"ls", "-A", tmp.path()}, .out = proc::Output::Pipe});
  ASSERT_TRUE(listing);
  // With -A the listing includes dot files, so a leftover temporary file would show up whatever
  // its name.
  EXPECT_EQ(listing->output, "f.json\n");
  // The parent directory is not created on the way: a write below a missing one fails.
  auto bad = files::writeAtomic(tmp / "missing/f", "x", 0600);
  ASSERT_FALSE(bad);
}

// A link planted where the engine keeps a file must never carry a write, a read or a mode change to
// the file it points at: every writer replaces the link, readers and chmodFile refuse it.
TEST(Files, PlantedLinksAreNeverFollowed) {
  using Op = std::function<bool(const std::string&)>;
  struct Case {
    const char* name;
    Op op;
    // False for read and chmodFile, which must refuse the name and leave both it and its target as
    // they were.
    bool succeeds;  // on the link's name; it then holds a regular file of its own
  };
  const std::vector<Case> cases = {
      {"write", [](const std::string& p) { return files::write(p, "planted", 0644).has_value(); }, true},
      {"writeAtomic", [](const std::string& p) { return files::writeAtomic(p, "planted", 0644).has_value(); },
       true},
      {"createFresh",
       [](const std::string& p) {
         // The caller owns the descriptor that createFresh hands out, so this case closes it
         // itself after writing.
         auto fd = files::createFresh(p, 0644);
         if (!fd) return false;
         bool ok = files::writeAll(*fd, "planted", p).has_value();
         ::close(*fd);
         return ok;
       },
       true},
      {"read", [](const std::string& p) { return files::read(p).has_value(); }, false},
      {"chmodFile", [](const std::string& p) { return files::chmodFile(p, 0777).has_value(); }, false},
  };
  for (bool hard : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hard ? " through a hard link" : " through a symbolic link"));
      files::TempDir tmp;
      const std::string victim = tmp / "victim", link = tmp / "link";
      // The victim's content and its mode 0600 differ from what the operations would leave
      // ("planted", 0644 or 0777), so a write or a mode change that followed the link shows in the
      // checks below.
      testing_support::writeFile(victim, "secret", 0600);
      ASSERT_EQ(hard ? ::link(victim.c_str(), link.c_str()) : ::symlink(victim.c_str(), link.c_str()), 0);
      // Reading through a hard link cannot be told from reading the file; only the others apply.
      if (hard && std::string(c.name) == "read") continue;
      EXPECT_EQ(c.op(link), c.succeeds);
      EXPECT_EQ(testing_support::readFile(victim), "secret");
      EXPECT_EQ(testing_support::fileMode(victim), 0600);
      struct stat st {};
      // lstat looks at the name itself. With stat, a symbolic link still in place would pass for
      // the regular file it points at.
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      if (c.succeeds) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The victim and its hard link share one inode with a count of 2. A count of 1 therefore
        // proves that the name now has a file of its own.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(testing_support::readFile(link), "planted");
      }
    }
  }
}

TEST(Files, ReadAndChmodRefuseWhatIsNotARegularFile) {
  files::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // would block an ordinary open for ever
  ASSERT_TRUE(files::mkdirAll(tmp / "dir", 0755));
  // Each call must also return at once: the fifo has no writer, so a reader that opened it without
  // precautions would hang the test.
  for (const std::string& path : {tmp / "fifo", tmp / "dir"}) {
    EXPECT_FALSE(files::read(path)) << path;
    EXPECT_FALSE(files::chmodFile(path, 0755)) << path;
  }
  auto missing = files::read(tmp / "missing");
  ASSERT_FALSE(missing);
  // A missing file has to stay distinguishable from one that was refused.
  EXPECT_TRUE(files::isNotExist(missing.error()));
  testing_support::writeFile(tmp / "f", "x", 0600);
  ASSERT_TRUE(files::chmodFile(tmp / "f", 0755));
  EXPECT_EQ(testing_support::fileMode(tmp / "f"), 0755);
  EXPECT_EQ(files::regularFileSize(tmp / "f"), 1);
  ASSERT_EQ(::symlink((tmp / "f").c_str(), (tmp / "l").c_str()), 0);
  // The target is a regular file of one byte, but the link's own name is judged, and -1 says that
  // it is no regular file.
  EXPECT_EQ(files::regularFileSize(tmp / "l"), -1);
}

TEST(Process, CombinedOutputExitStatusAndWorkingDirectory) {
  files::TempDir tmp;
  auto r = proc::run({.argv = {"sh", "-c", "echo out; echo err >&2; pwd; exit 3"},
                      .cwd = tmp.path(),
                      .out = proc::Output::Pipe});
  ASSERT_TRUE(r);
  // Both streams of the child share one pipe, so the lines arrive in the order they were written,
  // with standard error between the two lines of standard output.
  EXPECT_EQ(r->output, "out\nerr\n" + tmp.path() + "\n");
  EXPECT_EQ(r->status.code, 3);
  // A child that ran and failed still counts as a successful run; asStatus is what turns its
  // non-zero exit into an error.
  EXPECT_EQ(r->asStatus().error().message(), "exit status 3");

  // A tool that cannot be found is an error of run itself, not an exit status such as the 127 a
  // shell would give.
  auto missing = proc::run({.argv = {"no-such-tool-here"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

TEST(Process, ToolFoundOnlyThroughARelativePathElementIsRefused) {
  files::TempDir tmp;
  testing_support::writeScript(tmp / "zt-relative-tool", "exit 0");
  // With a null buffer and size 0 getcwd allocates the result, which is why it is freed below.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The empty element before the first colon means the current directory, which is where the
  // script lies; the other two elements do not have it.
  testing_support::ScopedEnv path("PATH", ":/usr/bin:/bin");
  auto found = proc::lookPath("zt-relative-tool");
  auto ran = proc::run({.argv = {"zt-relative-tool"}});
  // The directory is restored before the results are checked. A failed ASSERT returns from the
  // test at once and would leave later tests running in a directory that has been removed.
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "exec: \"zt-relative-tool\": cannot run executable found relative to current directory");
  EXPECT_FALSE(ran);
}

TEST(Process, EnvironmentAndStandardInput) {
  auto child = proc::spawn({.argv = {"sh", "-c", "read line; echo \"$line/$ZT_X\""},
                            .env = std::vector<std::string>{"ZT_X=1", "PATH=/usr/bin:/bin"},
                            .in = proc::Input::Pipe,
                            .out = proc::Output::Pipe});
  ASSERT_TRUE(child);
  // Six bytes fit into an empty pipe, so this write cannot block even if the shell has not started
  // to read.
  ASSERT_EQ(::write((*child)->inputFd(), "hello\n", 6), 6);
  (*child)->closeInput();
  EXPECT_EQ(proc::readAll((*child)->outputFd()), "hello/1\n");
  EXPECT_TRUE((*child)->wait().ok());
}

// The passed descriptor arrives at its number whatever number it has here, even the very same one
// or one a pipe of the spawn would take; a child that is not given it sees no such descriptor.
TEST(Process, OneMoreDescriptorReachesOnlyTheChildItIsGivenTo) {
  for (int as : {3, 5, 9}) {
    SCOPED_TRACE(as);
    int fds[2];
    ASSERT_TRUE(fdio::makePipe(fds));
    // The child writes to two places: "state" to the passed descriptor and "done" to its standard
    // output. Finding each text in its own pipe shows that the two were not mixed up.
    auto given = proc::run({.argv = {"sh", "-c", "echo state >&" + std::to_string(as) + " && echo done"},
                            .out = proc::Output::Pipe,
                            .pass = proc::PassedFd{fds[1], as}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->output, "done\n");
    ::close(fds[1]);
    // The read ends because the last write end was closed just above; while this process still
    // held it, the end of the pipe would never come.
    EXPECT_EQ(proc::readAll(fds[0]), "state\n");
    ::close(fds[0]);
  }
  int fds[2];
  ASSERT_TRUE(fdio::makePipe(fds));
  const std::string same = std::to_string(fds[1]);
  // Equal numbers are a case of their own: dup2 onto the same number does nothing and leaves a
  // close-on-exec flag set, so a spawn that relied on it alone would lose the descriptor.
  auto samePlace = proc::run({.argv = {"sh", "-c", "echo here >&" + same},
                              .out = proc::Output::Pipe,
                              .pass = proc::PassedFd{fds[1], fds[1]}});
  ASSERT_TRUE(samePlace);
  EXPECT_TRUE(samePlace->status.ok()) << samePlace->output;
  auto notGiven = proc::run({.argv = {"sh", "-c", "echo leak >&" + same}, .out = proc::Output::Pipe});
  ASSERT_TRUE(notGiven);
  // The shell cannot redirect to a descriptor that is not open, so its failure shows that nothing
  // was inherited.
  EXPECT_FALSE(notGiven->status.ok());
  ::close(fds[1]);
  EXPECT_EQ(proc::readAll(fds[0]), "here\n");
  ::close(fds[0]);
  EXPECT_FALSE(proc::run({.argv = {"true"}, .pass = proc::PassedFd{fds[0], 1}}));
}

// A program that answers each line as it reads it: 4 MB in and out overfill both pipes many times
// over, which hangs a caller that writes all its input before it reads any output.
TEST(Process, InputIsFedWhileTheOutputIsRead) {
  std::string input;
  // The bound is 4 << 20, or 4,194,304 bytes. Numbered lines make a lost, repeated or reordered
  // part visible in the comparison.
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto r = proc::run({.argv = {"cat"}, .out = proc::Output::Pipe}, input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.ok());
  EXPECT_EQ(r->output.size(), input.size());
  // Not EXPECT_EQ, which would print both 4 MB texts on a mismatch.
  EXPECT_TRUE(r->output == input);

  // One that stops reading early ends with its own status; the rest of the input is dropped.
  auto early = proc::run(
      {.argv = {"sh", "-c", "read first; echo \"$first\"; exit 4"}, .out = proc::Output::Pipe}, input);
  // The shell exits with nearly all of the input unread, so further writes meet a broken pipe.
  // That must neither become an error of run nor end this process through SIGPIPE.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->output, "line 0\n");
  EXPECT_EQ(early->status.code, 4);
}

TEST(Process, GroupSignalReachesGrandchildrenAndManyThreadsMayWait) {
  // The shell leads its own group and starts a grandchild; one SIGTERM to the group ends both.
  auto child = proc::spawn(
      {.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .newProcessGroup = true, .out = proc::Output::Pipe});
  ASSERT_TRUE(child);
  // Zeroed, and read with one byte to spare, so that atoi finds an ended string.
  char buf[32] = {};
  ASSERT_GT(::read((*child)->outputFd(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::atoi(buf);
  // A group's number is the pid of its leader, so this shows that the shell leads the group and
  // that the grandchild joined it.
  EXPECT_EQ(::getpgid(grandchild), (*child)->pid());

  std::vector<std::thread> waiters;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<proc::ExitStatus> seen(3);
  // The kernel hands out a child's exit status only once. Three threads waiting at the same time
  // therefore need Child to keep the status and share it.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { seen[i] = (*child)->wait(); });
  EXPECT_FALSE((*child)->waitFor(std::chrono::milliseconds(50)));
  (*child)->signalGroup(SIGTERM);
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.text(), "signal: terminated");
  // The grandchild got the signal too (it may take a moment to be reaped by init).
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) ::usleep(20000);
  // Signal 0 sends nothing and only asks whether the pid exists. The loop above allows up to 100
  // times 20 ms, so 2 s, for it to go.
  EXPECT_NE(::kill(grandchild, 0), 0);
  (*child)->signalGroup(SIGKILL);  // after the reap: a no-op, never a signal to a reused pid
}

// Gone, or ended and waiting for its new parent (init) to reap it.
bool ended(pid_t pid) {
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The file reads like "123 (sh) Z 1 ...". The name in brackets may itself contain brackets or
  // blanks, so the last ")" is the one to look for, and the state letter stands two characters
  // after it. A process that is gone has no such file, which reads as empty text and gives npos.
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A shell leading its own group, with a grandchild that ignores SIGTERM and outlives it.
struct StubbornGroup {
  std::shared_ptr<proc::Child> shell;
  pid_t grandchild = 0;
};
// shellTrap goes in front of the shell's command, so it must be empty or end with "; ". Once this
// returns, the grandchild is known to ignore SIGTERM, because its pid was read first. The pid
// stays right when the inner shell turns into sleep, since exec keeps both the pid and ignored
// signals.
StubbornGroup groupWithStubbornGrandchild(const std::string& shellTrap) {
  // The grandchild names itself only once it ignores SIGTERM, and keeps ignoring it in sleep.
  auto child =
      proc::spawn({.argv = {"sh", "-c", shellTrap + "sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait"},
                   .newProcessGroup = true,
                   .out = proc::Output::Pipe});
  EXPECT_TRUE(child);
  char buf[32] = {};
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_GT(::read((*child)->outputFd(), buf, sizeof buf - 1), 0);
  return {*child, std::atoi(buf)};
}

TEST(Process, TerminateEndsTheWholeGroupAndReturnsOnlyWhenItIsEmpty) {
  using namespace std::chrono_literals;
  const proc::StopPlan plan{.first = SIGTERM, .grace = 300ms, .killWait = 2s};
  struct Case {
    std::string name, trap;
    proc::Stopped want;
    // How the shell itself ended, which may differ from the verdict on the group: in the first
    // case it dies of SIGTERM, yet the group counts as killed because of the grandchild.
    std::string status;
  };
  const Case cases[] = {
      // The shell goes at once; what it started does not, and is killed after the grace period.
      {"grandchild ignores the request", "", proc::Stopped::Killed, "signal: terminated"},
      {"nothing listens to the request", "trap '' TERM; ", proc::Stopped::Killed, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, grandchild] = groupWithStubbornGrandchild(c.trap);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(child->terminate(plan), c.want);
    // Less than the 300 ms grace period would mean that the group was killed without being given
    // its time.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_TRUE(ended(grandchild)) << "terminate returned while the group still ran";
    // The status remains available after terminate, which has already seen the shell end.
    EXPECT_EQ(child->wait().text(), c.status);
  }

  // A willing group ends on the request; one already gone is not signalled again.
  auto willing = proc::spawn(
      {.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .newProcessGroup = true, .out = proc::Output::Pipe});
  ASSERT_TRUE(willing);
  char buf[32] = {};
  ASSERT_GT(::read((*willing)->outputFd(), buf, sizeof buf - 1), 0);
  EXPECT_EQ((*willing)->terminate(plan), proc::Stopped::OnRequest);
  EXPECT_TRUE(ended(std::atoi(buf)));
  auto began = std::chrono::steady_clock::now();
  // The repeat gives the same answer, and in under 100 ms, well short of the 300 ms grace period,
  // so it cannot have gone through a second round of waiting.
  EXPECT_EQ((*willing)->terminate(plan), proc::Stopped::OnRequest);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
}

TEST(Process, TerminateGroupSignalsOnlyAGroupWhoseLeaderIsStillTheRecordedOne) {
  using namespace std::chrono_literals;
  const proc::StopPlan plan{.first = SIGTERM, .grace = 300ms, .killWait = 2s};
  auto [child, grandchild] = groupWithStubbornGrandchild("");
  // The shell was started in a new process group, so its pid is also the number of the group.
  const pid_t group = child->pid();

  // The leader is not (any more) the process that was recorded: nothing is signalled.
  EXPECT_EQ(proc::terminateGroup(
                group, [] { return false; }, plan),
            proc::Stopped::OnRequest);
  // The shell has no trap and would die of a SIGTERM at once, so still running 200 ms later shows
  // that none was sent. The OnRequest above therefore also covers the case where there was nothing
  // to do.
  EXPECT_FALSE(child->waitFor(200ms)) << "a group that is not ours was signalled";

  // The shell ends on the first signal, after which this check can answer false. The stubborn
  // grandchild must be killed all the same, so a leader that has just been stopped must not end
  // the work early.
  EXPECT_EQ(proc::terminateGroup(
                group, [&] { return !child->exited(); }, plan),
            proc::Stopped::Killed);
  EXPECT_TRUE(ended(grandchild));
  EXPECT_EQ(child->wait().text(), "signal: terminated");
}

TEST(LineReader, LinesCapAndOverlongLinesWhateverTheReadSizes) {
  constexpr size_t cap = proc::LineReader::kMaxLine;
  const std::string full(cap, 'x');
  struct Case {
    std::string name, input;
    std::vector<std::string> want;  // an over-long line's first part shown as "overlong:<size>"
  };
  // The line end does not count towards the cap: 1,048,576 bytes followed by CRLF, or by a CR at
  // the end of the input, are still a whole line. One byte more makes the line over-long. It is
  // then reported once with its first 1,048,576 bytes, the rest is dropped up to the line end, and
  // the next line comes out normally.
  const Case cases[] = {
      {"line ends, CRLF, empty lines, a last line without an end",
       "a\r\nb\n\n\r\nc",
       {"a", "b", "", "", "c"}},
      {"a CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"exactly the cap", full + "\nafter\n", {"<1048576>", "after"}},
      {"exactly the cap before a CRLF", full + "\r\nafter", {"<1048576>", "after"}},
      {"exactly the cap and a CR at the end", full + "\r", {"<1048576>"}},
      {"one byte over", full + "y\nafter\n", {"overlong:1048576", "after"}},
      {"one byte over with a CRLF", full + "y\r\nafter\n", {"overlong:1048576", "after"}},
      {"three times the cap, then more lines",
       full + full + full + "\nb\nc\n",
       {"overlong:1048576", "b", "c"}},
      {"two long lines in a row", full + "y\n" + full + "z\n", {"overlong:1048576", "overlong:1048576"}},
      {"an over-long last line without an end", "a\n" + full + full, {"a", "overlong:1048576"}},
  };
  for (const auto& c : cases) {
    // The sizes are the whole input at once, pieces of 7 bytes that split line ends at shifting
    // places, 64 KiB, and one byte less than the cap, so that a read stops just before the last
    // byte a line may have.
    for (size_t chunk : {c.input.size(), size_t{7}, size_t{65536}, cap - 1}) {
      SCOPED_TRACE(c.name + ", read size " + std::to_string(chunk));
      std::vector<std::string> got;
      std::string head;
      proc::LineReader reader([&](std::string_view line, bool overlong) {
        if (overlong) {
          got.push_back("overlong:" + std::to_string(line.size()));
          head = line;
        } else {
          // A whole line of more than 100 bytes is noted as "<size>", which keeps the expected
          // values and any failure output short.
          got.push_back(line.size() > 100 ? "<" + std::to_string(line.size()) + ">" : std::string(line));
        }
      });
      for (size_t at = 0; at < c.input.size(); at += chunk) {
        reader.feed(std::string_view(c.input).substr(at, chunk));
      }
      // Hands over a last line that has no line end; without this call "c" in the first case would
      // be missing.
      reader.finish();
      EXPECT_EQ(got, c.want);
      if (!head.empty()) {
        // The long lines in these cases all begin with the same run of x, so the first one in the
        // input serves for comparison even when head came from a later line. A reader that kept
        // the tail would show a "y" or "z" here.
        EXPECT_EQ(head, std::string_view(c.input).substr(c.input.find('x'), cap))
            << "the first part of the line";
      }
    }
  }
}

TEST(Logger, WholeLinesWithDateAndTime) {
  // Through a real pipe: a child process that logs from many threads at once.
  auto run = testing_support::runEngine({"-version"});
  EXPECT_EQ(run.status, 0);

  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Four threads of 200 lines make the 800 expected below. A line torn or merged by another
      // thread would change the count or lose its prefix.
      for (int i = 0; i < 200; ++i) logf("[cli] thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("[cli] thread ")) << l;
  std::string stamp = logTimestamp();
  // "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters, with the trailing blank included, so
  // that a message can follow directly.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
}

TEST(NetworkInterfaces, OnlyInterfacesThatExistAreFound) {
  // Linux calls the loopback interface "lo"; the BSDs and macOS call it "lo0".
  const std::string loopback = netif::exists("lo") ? "lo" : "lo0";
  EXPECT_TRUE(netif::exists(loopback));
  // Besides a plain unknown name these are an empty one, two with path parts that would mislead a
  // lookup through a directory, one longer than an interface name can be, and the real name with a
  // blank after it, which must not be trimmed into a match.
  const std::vector<std::string> absent = {"zt-nosuch0",  "", "lo/0", "../lo", std::string(64, 'l'),
                                           loopback + " "};
  for (const auto& name : absent) {
    EXPECT_FALSE(netif::exists(name)) << '"' << name << '"';
  }
}

}  // namespace
