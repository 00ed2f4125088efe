/*
 * Exercises the on-disk cache of key lists, tunnel configurations and the last used tunnel, with a
 * fresh temporary directory for each test or table row that touches files. Some tests save through
 * keycache and then check the raw bytes, the modes and what loads back; others plant file contents
 * first to see what the loaders or the next save make of them. The last tests cover how the key
 * list reaches the disk: its exact layout, a write that fails midway, and a save that has nothing
 * new to write.
 */
#include "keycache/keycache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "support/testing.h"

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

const std::string kTime = "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z\"";

// The values are positional: id, name, VPN name, service name, service type, frozen. The type is
// fixed and the key is never frozen, so a test that needs another value sets the member
// afterwards.
panel::Key key(int64_t id, std::string name, std::string vpn = "", std::string service = "wg-turn") {
  return panel::Key{id, std::move(name), std::move(vpn), std::move(service), "wg-turn", false};
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> filesUnder(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A missing directory gives an empty set, the same as an empty one.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    // Directories are followed but not listed themselves, so an empty one leaves no trace. For
    // cache/keys.json the inner call gets the prefix "cache/" and inserts the joined path.
    if (files::isDir(path)) {
      auto sub = filesUnder(path, prefix + n + "/");
      out.insert(sub.begin(), sub.end());
    } else {
      out.insert(prefix + n);
    }
  }
  ::closedir(d);
  return out;
}

TEST(KeyCacheKeys, FileFormatAndModes) {
  files::TempDir dir;
  std::vector<panel::Key> keys = {key(7, "wg-turn:home", "Home VPN"), key(-1, "x<y>", "", "")};
  // The second key differs from the first in every member but the service type, so a member
  // written from the wrong place shows up.
  keys[1].Frozen = true;
  // The blanks around the login are trimmed before it is stored, while its letter case is kept.
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "  Alice ", keys));
  const std::string text = readFile(dir / "cache/keys.json");
  // This is a regular expression because the saving time varies. The four backslashes before u003c
  // stand for one in the file: angle brackets are written as escapes.
  const std::string want =
      "\\{\n  \"login\": \"Alice\",\n  \"saved_at\": " + kTime +
      ",\n  \"keys\": \\[\n"
      "    \\{\n      \"id\": 7,\n      \"name\": \"wg-turn:home\",\n      \"vpn_name\": \"Home VPN\",\n"
      "      \"service_name\": \"wg-turn\",\n      \"service_type\": \"wg-turn\",\n      \"frozen\": false\n "
      "   \\},\n"
      "    \\{\n      \"id\": -1,\n      \"name\": \"x\\\\u003cy\\\\u003e\",\n      \"vpn_name\": \"\",\n"
      "      \"service_name\": \"\",\n      \"service_type\": \"wg-turn\",\n      \"frozen\": true\n    \\}\n"
      "  \\]\n\\}";
  // regex_match has to cover the whole text, so even a newline after the closing brace would fail
  // here.
  EXPECT_TRUE(std::regex_match(text, std::regex(want))) << text;
  EXPECT_EQ(fileMode(dir / "cache/keys.json"), 0600);
  EXPECT_EQ(fileMode(dir / "cache"), 0755);

  // Logins are compared without regard to letter case, but a different or blank login finds
  // nothing. LoadKeysAny skips that comparison and reports the login as stored.
  auto same = keycache::LoadKeys(dir.path(), "ALICE");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, keys);
  EXPECT_FALSE(keycache::LoadKeys(dir.path(), "bob"));
  EXPECT_FALSE(keycache::LoadKeys(dir.path(), "  "));
  auto any = keycache::LoadKeysAny(dir.path());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->login, "Alice");
  EXPECT_EQ(any->keys, keys);
}

TEST(KeyCacheKeys, EmptyListsAndBlankLogins) {
  files::TempDir dir;
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), " ", {key(1, "a")}));
  EXPECT_FALSE(files::exists(dir / "cache")) << "a blank login saves nothing";

  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "u", {}));
  // An empty list stays on one line as [], with no line break between the brackets.
  EXPECT_NE(readFile(dir / "cache/keys.json").find("\"keys\": []\n}"), std::string::npos);

  // A null or absent list still counts as a saved list with no keys, which callers can tell from
  // no list at all.
  for (std::string content : {R"({"login": "u", "keys": null})", R"({"login": "u"})"}) {
    writeFile(dir / "cache/keys.json", content, 0600);
    auto keys = keycache::LoadKeys(dir.path(), "U");
    ASSERT_TRUE(keys) << content;
    EXPECT_TRUE(keys->empty());
  }
  writeFile(dir / "cache/keys.json", R"({"keys": [{"id": 3, "name": "n"}]})", 0600);
  EXPECT_FALSE(keycache::LoadKeys(dir.path(), "u")) << "a list without login belongs to nobody";
  auto any = keycache::LoadKeysAny(dir.path());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->login, "");
  ASSERT_EQ(any->keys.size(), 1u);
  EXPECT_EQ(any->keys[0].ID, 3);
}

// The offline runs live on the saved list: an empty answer is saved only where it loses no keys.
TEST(KeyCacheKeys, AnEmptyListNeverReplacesKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // keys.json before, or none
    std::string login;
    std::vector<panel::Key> save;
    std::string wantLogin;  // after
    size_t wantKeys;
  };
  const std::string aliceWithKeys =
      R"({"login": "alice", "keys": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})";
  // With alice's two keys on disk, an empty save by bob leaves login alice and 2 keys. The same
  // save over an empty or damaged file goes through, as there are no keys to lose.
  const std::vector<Case> cases = {
      {"nothing saved yet", std::nullopt, "alice", {}, "alice", 0},
      {"the same account's keys stay", aliceWithKeys, "alice", {}, "alice", 2},
      {"another account's keys stay", aliceWithKeys, "bob", {}, "alice", 2},
      {"an empty list replaces an empty one", R"({"login": "alice", "keys": []})", "bob", {}, "bob", 0},
      {"a damaged file is replaced", "{", "bob", {}, "bob", 0},
      {"keys replace keys", aliceWithKeys, "bob", {key(9, "c")}, "bob", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TempDir dir;
    // The directory has to exist before a file can be planted in it, as SaveKeys has not run yet.
    ASSERT_TRUE(files::mkdirAll(dir / "cache", 0755));
    if (c.before) writeFile(dir / "cache/keys.json", *c.before, 0600);
    // Keeping the old list is reported as success too, so the result alone does not say whether
    // the file changed.
    ASSERT_TRUE(keycache::SaveKeys(dir.path(), c.login, c.save));
    auto after = keycache::LoadKeysAny(dir.path());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->login, c.wantLogin);
    EXPECT_EQ(after->keys.size(), c.wantKeys);
  }
}

TEST(KeyCacheFiles, DamagedFilesReadAsNotFound) {
  files::TempDir dir;
  ASSERT_TRUE(files::mkdirAll(dir / "cache", 0755));
  // One member of the wrong type spoils the whole file: an id given as the string "7" makes the
  // entire list unreadable rather than dropping that key.
  const std::vector<std::string> damaged = {"",
                                            " \n",
                                            "null",
                                            "[]",
                                            "{\"login\": ",
                                            "{\"login\": 5}",
                                            "{\"login\": \"u\", \"keys\": {}}",
                                            "{\"login\": \"u\", \"keys\": [{\"id\": \"7\"}]}",
                                            "{\"login\": \"u\", \"keys\": [{\"frozen\": 1}]}",
                                            "{\"login\": \"u\", \"saved_at\": \"noon\"}"};
  for (const auto& content : damaged) {
    writeFile(dir / "cache/keys.json", content, 0600);
    EXPECT_FALSE(keycache::LoadKeys(dir.path(), "u")) << content;
    EXPECT_FALSE(keycache::LoadKeysAny(dir.path())) << content;
    // Loading leaves a damaged file as it was; it is neither repaired nor removed.
    EXPECT_EQ(readFile(dir / "cache/keys.json"), content);
  }
  // A readable last_tunnel.json also needs a key_name that is not blank, so a service name alone
  // is not enough.
  const std::vector<std::string> damagedLast = {"",
                                                "null",
                                                "[1]",
                                                "{\"key_name\": 1}",
                                                "{\"key_name\": \"  \"}",
                                                "{\"service_name\": \"s\"}",
                                                "{\"key_name\": \"k\", \"saved_at\": 12}"};
  for (const auto& content : damagedLast) {
    writeFile(dir / "cache/last_tunnel.json", content, 0600);
    EXPECT_FALSE(keycache::LoadLast(dir.path())) << content;
    EXPECT_EQ(readFile(dir / "cache/last_tunnel.json"), content);
  }
  ASSERT_TRUE(files::mkdirAll(dir / "keys", 0700));
  // An empty configuration file reads as not found, just like a missing one.
  writeFile(dir / "keys/empty.conf", "", 0600);
  EXPECT_FALSE(keycache::LoadConfig(dir.path(), "empty"));
  EXPECT_FALSE(keycache::LoadConfig(dir.path(), "missing"));
  EXPECT_FALSE(keycache::LoadConfig(dir.path(), "  "));
}

TEST(KeyCacheConfig, FileNamesTable) {
  struct Case {
    std::string name;
    std::string file;  // under keys/
  };
  // The name is trimmed first, then each space, colon, slash, backslash and NUL becomes one
  // underscore: "my key: a/b\c" gives my_key__a_b_c. Dots and non-ASCII letters stay. The added
  // .conf turns ".." into the ordinary file name "...conf". The NUL row passes its length of 4
  // because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"wg-turn:home", "wg-turn_home.conf"},
      {"  my key: a/b\\c ", "my_key__a_b_c.conf"},
      {"Ключ", "Ключ.conf"},
      {"..", "...conf"},
      {".", "..conf"},
      {"../x", ".._x.conf"},
      {"../../etc/passwd", ".._.._etc_passwd.conf"},
      {"/abs/path", "_abs_path.conf"},
      {"..\\..\\win", ".._.._win.conf"},
      {std::string("a\0/b", 4), "a__b.conf"},
  };
  files::TempDir dir;
  for (const auto& c : cases) {
    // The content carries the expected file name, so two names landing in one file would be
    // noticed.
    const std::string conf = "[Interface]\n# " + c.file + "\n";
    ASSERT_TRUE(keycache::SaveConfig(dir.path(), c.name, conf)) << c.name;
    EXPECT_EQ(keycache::ConfPath(dir.path(), c.name), dir.path() + "/keys/" + c.file);
    EXPECT_EQ(readFile(dir / ("keys/" + c.file)), conf) << c.name;
    EXPECT_EQ(keycache::LoadConfig(dir.path(), c.name), conf) << c.name;
    EXPECT_EQ(fileMode(dir / ("keys/" + c.file)), 0600);
  }
  EXPECT_EQ(fileMode(dir / "keys"), 0700);
  // Nothing was written anywhere but inside keys/.
  std::set<std::string> want;
  for (const auto& c : cases) want.insert("keys/" + c.file);
  // Comparing the whole set also catches stray files beside the expected ones, such as leftovers
  // of a save.
  EXPECT_EQ(filesUnder(dir.path()), want);
}

TEST(KeyCacheConfig, NoOpsAndUntouchedFiles) {
  files::TempDir dir;
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), "   ", "x"));
  EXPECT_FALSE(files::exists(dir / "keys")) << "a blank key name is never saved";
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), "k", "old"));
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), "k", ""));
  EXPECT_EQ(readFile(dir / "keys/k.conf"), "old") << "an empty configuration leaves the old one";
  // ConfPath still answers for a blank name, with a fixed fallback file, although SaveConfig
  // writes nothing for such a name.
  EXPECT_EQ(keycache::ConfPath(dir.path(), "\t"), dir.path() + "/keys/xturn.conf");
  // The raw bytes go through unchanged, trailing blanks and all.
  const std::string raw = "\xef\xbb\xbf[Interface]\r\nPrivateKey = x \n\n";
  // " k " and "k" lead to the same file, because only the name is trimmed. The byte order mark,
  // CRLF and trailing blanks of the content must survive.
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), " k ", raw));
  EXPECT_EQ(keycache::LoadConfig(dir.path(), "k"), raw);
}

TEST(KeyCacheParse, ParseServiceTable) {
  struct Case {
    std::string text, service, name;
  };
  // The split is at the first colon, so "a:b:c" gives "a" and "b:c". A colon in first place does
  // not split, and the name keeps it. Only the outer blanks are trimmed: " svc : n " becomes "svc
  // : n" and then "svc " and " n", with the inner blanks kept.
  const std::vector<Case> cases = {
      {"wg-turn:home", "wg-turn", "home"},
      {"home", "", "home"},
      {":home", "", ":home"},
      {"a:b:c", "a", "b:c"},
      {"  ", "", ""},
      {" svc : n ", "svc ", " n"},
      {"svc:", "svc", ""},
  };
  for (const auto& c : cases) {
    auto got = keycache::ParseService(c.text);
    EXPECT_EQ(got.service, c.service) << c.text;
    EXPECT_EQ(got.name, c.name) << c.text;
  }
}

TEST(KeyCacheLast, FormatAndLoad) {
  files::TempDir dir;
  // The arguments are login, key name, service name, while the file puts the login after the other
  // two. All three are trimmed on saving.
  ASSERT_TRUE(keycache::SaveLast(dir.path(), " bob ", " wg-turn:home ", " wg-turn "));
  std::string text = readFile(dir / "cache/last_tunnel.json");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"key_name\": \"wg-turn:home\",\n  \"service_name\": "
                                                "\"wg-turn\",\n  \"login\": \"bob\",\n  \"saved_at\": " +
                                                kTime + "\n\\}")))
      << text;
  EXPECT_EQ(fileMode(dir / "cache/last_tunnel.json"), 0600);
  auto last = keycache::LoadLast(dir.path());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->KeyName, "wg-turn:home");
  EXPECT_EQ(last->ServiceName, "wg-turn");
  EXPECT_EQ(last->Login, "bob");

  // A blank login or service name is left out of the file altogether instead of being written as
  // an empty string.
  ASSERT_TRUE(keycache::SaveLast(dir.path(), "", "k", " "));
  text = readFile(dir / "cache/last_tunnel.json");
  EXPECT_TRUE(
      std::regex_match(text, std::regex("\\{\n  \"key_name\": \"k\",\n  \"saved_at\": " + kTime + "\n\\}")))
      << text;
  ASSERT_TRUE(keycache::SaveLast(dir.path(), "u", "  ", "s"));
  EXPECT_EQ(readFile(dir / "cache/last_tunnel.json"), text) << "a blank key name saves nothing";

  // Trimming happens on saving only, so blanks planted in the file come back from LoadLast
  // unchanged.
  writeFile(dir / "cache/last_tunnel.json", R"({"key_name": " k ", "login": " u "})", 0600);
  last = keycache::LoadLast(dir.path());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->KeyName, " k ") << "returned as decoded";
  EXPECT_EQ(last->Login, " u ");
}

}  // namespace

namespace {

// The key list file is written without building its document, in exactly the document's layout.
TEST(KeyCacheKeys, WrittenAsTheDocumentEncoderWritesIt) {
  // The third list gathers the hard cases: both ends of the id range, quotes, backslashes, control
  // characters, HTML characters, the line separators U+2028 and U+2029, invalid UTF-8 and a
  // four-byte character.
  std::vector<std::vector<panel::Key>> lists = {
      {},
      {key(7, "wg-turn:home", "Home VPN")},
      {panel::Key{INT64_MIN, "q\"uo\\te\t\x01", "<b>&amp;</b>", "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9",
                  "bad \xff\xfe utf-8", true},
       key(0, ""), key(INT64_MAX, "\xf0\x9f\x98\x80 \x7f")},
  };
  for (const auto& keys : lists) {
    jsonx::Json doc = jsonx::Json::object();
    doc["login"] = "Al<i>ce";
    doc["saved_at"] = "2026-12-15T08:00:00Z";
    doc["keys"] = jsonx::Json::array();
    for (const auto& k : keys) doc["keys"].push_back(panel::keyToJson(k));
    // The comparison is byte for byte, so a change to the escaping or indentation of either
    // encoder has to be made in the other as well.
    EXPECT_EQ(keycache::detail::encodeKeys("Al<i>ce", "2026-12-15T08:00:00Z", keys),
              jsonx::encodeIndented(doc));
  }
}

// Many pieces: a key list of some 600 kB, names with escapes among them.
std::vector<panel::Key> manyKeys(int count) {
  std::vector<panel::Key> keys;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // The remainders mix the shapes predictably. Key 0 has id -1000, the VPN name <"0">, a
    // non-ASCII service type and is frozen; key 1 has id 6919, "vpn 1", a plain type and is not
    // frozen.
    keys.push_back(panel::Key{i * 7919LL - 1000, "wg-turn:user" + n, i % 5 ? "vpn " + n : "<\"" + n + "\">",
                              "wg-turn", i % 3 ? "wg-turn" : "caf\xc3\xa9", i % 11 == 0});
  }
  return keys;
}

TEST(KeyCacheKeys, ALargeListIsWrittenPieceByPieceAsOneText) {
  files::TempDir dir;
  const auto keys = manyKeys(3000);
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "alice", keys));
  const std::string text = readFile(dir / "cache/keys.json");
  // This is 524288 bytes. A shorter text might fit into too few pieces for the test to mean
  // anything.
  ASSERT_GT(text.size(), 8u * 64 * 1024);
  // Only saved_at is needed from this parse, and the filter answers false for paths under "keys".
  auto doc = jsonx::parse(text, [](const std::vector<std::string>& path) { return path[0] != "keys"; });
  ASSERT_TRUE(doc);
  // SaveKeys takes no time from its caller, so the stamp has to be read back before the same text
  // can be encoded again.
  const std::string savedAt = (*doc)["saved_at"].get<std::string>();
  // EXPECT_TRUE on the comparison keeps a failure from printing both huge texts, as EXPECT_EQ
  // would.
  EXPECT_TRUE(text == keycache::detail::encodeKeys("alice", savedAt, keys)) << "the pieces make another text";
  EXPECT_EQ(keycache::LoadKeys(dir.path(), "alice"), keys);
}

TEST(KeyCacheKeys, AFailedWriteLeavesTheOldListAndNoTemporaryFile) {
  files::TempDir dir;
  const std::vector<panel::Key> old = {key(1, "a"), key(2, "b")};
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "alice", old));
  const std::string before = readFile(dir / "cache/keys.json");

  // A file size limit fails the write once the first pieces are out, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error that
  // SaveKeys can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again. 262144 bytes is less than
  // half of what these 3000 keys take, so the write fails partway.
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No assertion may stand between this call and the two restoring ones: a fatal failure would
  // return early and leave the limit in force for the whole process.
  auto written = keycache::SaveKeys(dir.path(), "alice", manyKeys(3000));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("too large"), std::string::npos) << written.error().message();
  EXPECT_EQ(readFile(dir / "cache/keys.json"), before);
  // The exact set shows that the half-written file is gone as well.
  EXPECT_EQ(filesUnder(dir.path()), (std::set<std::string>{"cache/keys.json"}));
}

// Tells whether a file was written again even with equal content: replacing it by a new file
// normally changes the inode, and writing in place changes the modification time.
struct FileIdentity {
  ino_t inode;
  timespec modified;
};

FileIdentity identity(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

// Nanoseconds are compared too, since two saves in one test easily fall within the same second.
bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

TEST(KeyCacheKeys, AnUnchangedListIsNotWrittenAgain) {
  files::TempDir dir;
  const std::string path = dir / "cache/keys.json";
  const std::vector<panel::Key> keys = {key(1, "a"), key(2, "b")};
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "alice", keys));
  const std::string first = readFile(path);
  const FileIdentity before = identity(path);

  // The second save would carry a later saved_at, so the file staying as it was means the time
  // alone is no reason to write.
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "alice", keys));
  EXPECT_TRUE(sameFile(identity(path), before)) << "an unchanged list was written again";
  EXPECT_EQ(readFile(path), first);

  struct Change {
    const char* what;
    std::string login;
    std::vector<panel::Key> keys;
    std::string planted;  // replaces the file first, when not empty
  };
  std::vector<panel::Key> renamed = keys, longer = keys, shorter = {keys[0]};
  renamed[1].VPNName = "b2";
  longer.push_back(key(3, "c"));
  // The rows share one file, and each starts from what the row before left, so their order
  // matters. The last three keep the same single key: first only the login's case differs, then
  // only the bytes planted on disk.
  const Change changes[] = {
      {"a member", "alice", renamed, ""},
      {"one key more", "alice", longer, ""},
      {"one key less", "alice", shorter, ""},
      {"the login's letter case", "Alice", shorter, ""},
      {"a file cut short", "Alice", shorter, first.substr(0, first.size() - 3)},
      {"a file with more after it", "Alice", shorter, "@"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // "@" is a marker, not content: it appends a newline to the current file. Other non-empty
    // values replace the file, here with the first text lacking its final bracket, newline and
    // brace.
    if (c.planted == "@") {
      writeFile(path, readFile(path) + "\n", 0600);
    } else if (!c.planted.empty()) {
      writeFile(path, c.planted, 0600);
    }
    ASSERT_TRUE(keycache::SaveKeys(dir.path(), c.login, c.keys));
    auto saved = keycache::LoadKeysAny(dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->login, c.login);
    EXPECT_EQ(saved->keys, c.keys);
    // A newline after the document is still valid JSON, so loading may not reveal that it was left
    // there; the last byte does.
    EXPECT_EQ(readFile(path).back(), '}') << "the file was not written again";
  }
}

}  // namespace
