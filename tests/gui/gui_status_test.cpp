// The protection word from engine lines, the status words in both languages, language codes and the
// log cap.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n.h"
#include "status.h"
#include "window.h"

namespace {

// Table tests for the text rules behind the panel's display, none of which needs a window. Engine
// log lines are read for whether leak protection is on, off or not decided by the line. Status
// words and language codes are mapped to the text and the locale shown, with English as the
// fallback. The last test cuts a log to its newest bytes at a character boundary.
TEST(StatusRules, ProtectionLines) {
  struct Case {
    std::string line;
    std::optional<bool> on;
  };
  const std::string ts = "2025/01/02 10:00:00 ";
  // Only an announcement by the engine itself decides. Warnings and errors that mention leak
  // protection give nullopt, and so does a line where "[freeturn]" stands before "[cli]", since
  // the relay client's output must not be able to set the protection word.
  const Case cases[] = {
      {ts + "[cli] leak protection: IPv6 is blocked while connected, except link-local; IPv4 outside the "
            "tunnel "
            "is not filtered (-strict filters it); blackhole behind the tunnel in table 51820",
       true},
      {ts + "[cli] leak protection: IPv6 is kept outside the tunnel (-keep-ipv6); strict mode: IPv4 only "
            "through the tunnel, to the relay and resolvers, DHCP and the LAN; no blackhole route",
       true},
      {ts + "[cli] leak protection off: not applied (WireGuard is left to you)", false},
      {ts + "[cli] leak protection removed", false},
      {ts + "[cli] leak protection warning: update the pinned addresses: nft: exit status 1", std::nullopt},
      {ts + "[cli] error: leak protection: load nftables table inet zepra_tunlet: exit status 1",
       std::nullopt},
      {ts + "[freeturn] [cli] leak protection: spoofed by the relay client's output", std::nullopt},
      {ts + "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compares optionals, so nullopt and false stay distinct: a line that decides nothing cannot
    // pass for "off".
    EXPECT_EQ(status::protectionFromLine(c.line), c.on);
  }
  // The locale records hold C strings, so STREQ compares the text where EXPECT_EQ would compare
  // pointers.
  EXPECT_STREQ(i18n::locale("en").Protected, "Protected");
  EXPECT_STREQ(i18n::locale("ru").Protected, "Защищено");
}

TEST(StatusDisplay, EveryWordInBothLanguagesAndOthersUnchanged) {
  struct Row {
    std::string_view word;
    std::string en, ru;
  };
  const Row rows[] = {
      {status::Idle, "Idle", "Ожидание"},
      {status::Starting, "Starting…", "Запуск…"},
      {status::Auth, "Authenticating…", "Авторизация…"},
      {status::FreeTurn, "Starting free-turn…", "Запуск free-turn…"},
      {status::DTLS, "DTLS established", "DTLS установлен"},
      {status::ManualWG, "DTLS up — import WireGuard.conf manually",
       "DTLS готов — импортируйте WireGuard.conf вручную"},
      {status::Connected, "Connected", "Подключено"},
      {status::Stopping, "Stopping…", "Остановка…"},
      {status::Error, "Error", "Ошибка"},
      {status::Reconnecting, "Reconnecting…", "Переподключение…"},
      {status::WaitingForNetwork, "Waiting for network", "Ожидание сети"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(i18n::displayStatus(r.word, "en"), r.en);
    EXPECT_EQ(i18n::displayStatus(r.word, "ru"), r.ru);
    EXPECT_EQ(i18n::displayStatus(r.word, "de"), r.en) << "unknown languages read English";
  }
  // Close but not equal: shown as it is.
  EXPECT_EQ(i18n::displayStatus("Starting...", "ru"), "Starting...");
  // The lookup is exact: a different case or a trailing blank is enough to miss the table.
  EXPECT_EQ(i18n::displayStatus("idle", "ru"), "idle");
  EXPECT_EQ(i18n::displayStatus("Idle ", "ru"), "Idle ");
}

TEST(Languages, ParseLang) {
  // Surrounding white space and letter case are ignored, for Cyrillic too, but the rest must match
  // as a whole: "r u" and "ru-RU" are not Russian. Whatever is not recognised, the empty string
  // included, becomes "en".
  const std::pair<std::string, std::string> cases[] = {
      {"ru", "ru"},      {"RU", "ru"},        {" rus ", "ru"},   {"Russian", "ru"}, {"\tRUSSIAN\n", "ru"},
      {"русский", "ru"}, {" РУССКИЙ ", "ru"}, {"Русский", "ru"}, {"en", "en"},      {"de", "en"},
      {"", "en"},        {"   ", "en"},       {"r u", "en"},     {"ru-RU", "en"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(i18n::parseLang(in), want) << '"' << in << '"';
}

TEST(Languages, RecordsAndFallback) {
  EXPECT_STREQ(i18n::locale("ru").Connect, "Подключить");
  EXPECT_STREQ(i18n::locale("en").Connect, "Connect");
  EXPECT_STREQ(i18n::locale("de").Connect, "Connect");
  EXPECT_STREQ(i18n::locale("ru").CacheTunnel, "Кэш-туннель (только из кэша, без логина)");
  EXPECT_STREQ(i18n::locale("en").LogHint, "Log (DTLS established = tunnel path ready)");
}

TEST(LogCap, KeepsTheLastBytesWithoutSplittingACharacter) {
  EXPECT_EQ(gui::keepTail("abc", 5), "abc");
  EXPECT_EQ(gui::keepTail("abcdef", 3), "def");
  // "ж" is two bytes; a cut into its middle moves on to the next character.
  EXPECT_EQ(gui::keepTail("xжy", 2), "y");
  // The text is four bytes, so a limit of 3 starts exactly at "ж" and keeps it whole.
  EXPECT_EQ(gui::keepTail("xжy", 3), "жy");
  // "—" is three bytes.
  EXPECT_EQ(gui::keepTail("a—b", 3), "b");
  // Of five bytes the dash takes the second to the fourth. A limit of 4 starts at its first byte
  // and keeps it; a limit of 3 starts inside it and leaves one byte, "b".
  EXPECT_EQ(gui::keepTail("a—b", 4), "—b");
  std::string big(50000, 'a');
  big += "tail";
  // One-byte characters need no adjustment, so 50004 bytes are cut to exactly 40000, and the tail
  // sits at 39996.
  EXPECT_EQ(gui::keepTail(big, 40000).size(), 40000u);
  EXPECT_EQ(gui::keepTail(big, 40000).substr(39996), "tail");
}

}  // namespace
