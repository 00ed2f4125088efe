/*
 * Exercises the formatting and parsing of timestamps, and the saving, loading and clearing of the
 * sign-in session kept as session.json in a data directory. Each session test works in a temporary
 * directory of its own, writes through Save or plants raw text, then looks at the file itself as
 * well as at what Load gives back. Load answers on two levels: the outer result fails when the
 * path cannot be read, and the inner one is empty when there is no usable session.
 */
#include "session/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "base/rfc3339.h"
#include "support/testing.h"

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

TEST(Rfc3339, FormatAndParse) {
  using namespace std::chrono;
  // The fraction is held in nanoseconds apart from the whole seconds and prints without trailing
  // zeros: 120000000 gives .12, 0 drops the point as well, and 1 needs all nine digits.
  rfc3339::Time t{sys_days{2024y / March / 5} + hours{7} + minutes{8} + seconds{9}, 120000000};
  EXPECT_EQ(rfc3339::format(t), "2024-03-05T07:08:09.12Z");
  t.nanos = 0;
  EXPECT_EQ(rfc3339::format(t), "2024-03-05T07:08:09Z");
  t.nanos = 1;
  EXPECT_EQ(rfc3339::format(t), "2024-03-05T07:08:09.000000001Z");

  struct Case {
    std::string text;
    std::optional<std::string> utc;
  };
  // Offsets are taken off to reach UTC: 09:08:09.5 at +02:00 becomes 07:08:09.5, while 23:38:09 at
  // -07:30 gains seven and a half hours and lands on the next day. A tenth fractional digit is
  // dropped, not refused.
  const std::vector<Case> cases = {
      {"2024-03-05T09:08:09.5+02:00", "2024-03-05T07:08:09.5Z"},
      {"2024-03-04T23:38:09-07:30", "2024-03-05T07:08:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456789Z"},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-03-05 07:08:09Z", std::nullopt},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03-05T07:08:09.Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T07:08:09+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = rfc3339::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.utc.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(rfc3339::format(*parsed), *c.utc) << c.text;
    }
  }
}

TEST(Session, FileFormatAndModes) {
  files::TempDir tmp;
  const std::string dir = tmp / "nested/data";
  ASSERT_TRUE(session::Save(dir, "  tok-1 ", " Alice ", " https://panel.example "));
  const std::string text = readFile(dir + "/session.json");
  std::smatch m;
  // The match must cover the whole text, so member order, indentation and the lack of a final line
  // break are all fixed. A fraction, when there is one, must end in a non-zero digit.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\n  \"token\": \"tok-1\",\n  \"login\": \"Alice\",\n"
                 "  \"api_base\": \"https://panel.example\",\n"
                 "  \"saved_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z)\"\n\\}")))
      << text;
  EXPECT_EQ(fileMode(dir + "/session.json"), 0600);
  EXPECT_EQ(fileMode(dir), 0755);
  EXPECT_EQ(fileMode(tmp / "nested"), 0755);

  auto loaded = session::Load(dir);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token, "tok-1");
  EXPECT_EQ((*loaded)->Login, "Alice");
  EXPECT_EQ((*loaded)->APIBase, "https://panel.example");
  EXPECT_EQ(rfc3339::format((*loaded)->SavedAt), m[1].str());
}

TEST(Session, EmptyAPIBaseIsLeftOut) {
  files::TempDir dir;
  ASSERT_TRUE(session::Save(dir.path(), "t", "u", "   "));
  const std::string text = readFile(dir / "session.json");
  EXPECT_EQ(text.find("api_base"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  auto loaded = session::Load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->APIBase, "");
}

TEST(Session, BlankTokenOrLoginClears) {
  files::TempDir dir;
  for (auto [token, login] : {std::pair{" ", "u"}, std::pair{"t", "\t"}}) {
    // A good session is saved at the start of each round, so the file's absence afterwards can
    // only come from the blank token or login.
    ASSERT_TRUE(session::Save(dir.path(), "t", "u", ""));
    ASSERT_TRUE(files::exists(dir / "session.json"));
    ASSERT_TRUE(session::Save(dir.path(), token, login, "https://x"));
    EXPECT_FALSE(files::exists(dir / "session.json"));
  }
  // Nothing is created where nothing was saved.
  ASSERT_TRUE(session::Save(dir / "fresh", "", "u", ""));
  EXPECT_FALSE(files::exists(dir / "fresh"));
}

TEST(Session, ReplacesALooseOlderFileWithAPrivateOne) {
  files::TempDir dir;
  writeFile(dir / "session.json", "{}", 0644);
  ASSERT_TRUE(session::Save(dir.path(), "t", "u", ""));
  EXPECT_EQ(fileMode(dir / "session.json"), 0600);
  // Only the target is left behind: the temporary file was renamed over it.
  EXPECT_FALSE(files::exists(dir / "session.json.tmp"));
}

TEST(Session, DamagedFilesReadAsNotFound) {
  files::TempDir dir;
  const std::string path = dir / "session.json";
  // Besides broken JSON, the list holds well-formed objects that still do not count: a token of
  // the wrong type, a blank or absent login, a blank token, and a saved_at that is no timestamp.
  for (std::string content :
       {"", "  \n", "null", "[]", "\"tok\"", "{\"token\": ", "{\"token\": 5, \"login\": \"u\"}",
        "{\"token\": \"t\", \"login\": \"   \"}", "{\"token\": \"  \", \"login\": \"u\"}",
        "{\"token\": \"t\", \"login\": \"u\", \"saved_at\": \"yesterday\"}",
        "{\"token\": \"t\", \"login\": \"u\", \"saved_at\": 5}", "{\"token\": \"t\"}"}) {
    writeFile(path, content, 0600);
    auto loaded = session::Load(dir.path());
    ASSERT_TRUE(loaded) << content;
    EXPECT_FALSE(*loaded) << content;
    EXPECT_EQ(readFile(path), content) << "the damaged file stays";
  }
}

TEST(Session, LoadsWhatOthersWroteAsDecoded) {
  files::TempDir dir;
  // The capitalised member is still found and the extra one is passed over. The spaces stay
  // because trimming is done by Save, not by Load.
  writeFile(dir / "session.json",
            R"({"Token": " t ", "login": "u", "saved_at": "2024-01-02T03:04:05+01:00", "extra": [1]})", 0600);
  auto loaded = session::Load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token, " t ") << "fields are returned as decoded";
  EXPECT_EQ(rfc3339::format((*loaded)->SavedAt), "2024-01-02T02:04:05Z");
}

TEST(Session, MissingUnreadableAndClear) {
  files::TempDir dir;
  auto none = session::Load(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(session::Clear(dir.path()));
  EXPECT_TRUE(session::Clear(dir.path()));

  // Root can read a file whatever its mode bits say, so mode 0000 stops Load only for other users.
  if (::geteuid() != 0) {
    writeFile(dir / "session.json", R"({"token":"t","login":"u"})", 0000);
    EXPECT_FALSE(session::Load(dir.path())) << "an unreadable file is an error";
  }
  ASSERT_TRUE(files::mkdirAll(dir / "session.json.d", 0755));
  ::rename((dir / "session.json.d").c_str(), (dir / "session.json").c_str());
  EXPECT_FALSE(session::Load(dir.path())) << "a directory in its place cannot be read";
}

}  // namespace
