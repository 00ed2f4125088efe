// Status words from engine lines, their display in both languages, language codes and the log cap.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n.h"
#include "status.h"
#include "window.h"

namespace {

struct RuleCase {
  std::string line;
  std::optional<std::string> status;  // nullopt: the line changes nothing
  std::optional<std::string> lastError = std::nullopt;
};

TEST(StatusRules, EachLineGivesItsStatusWord) {
  const RuleCase cases[] = {
      {"2025/01/02 10:00:00 [cli] logging in to https://panel.example …", "Authenticating…"},
      {"[cli] authenticated as bob", "Authenticating…"},
      {"[cli] trying cached session for bob …", "Authenticating…"},
      {"[cli] error: password required (no valid cached session for \"bob\")", "Authenticating…"},
      // rule 1 wins over everything else on the line
      {"[cli] authenticated; [cli] error: x; connected via wg0", "Authenticating…"},
      {"[freeturn] starting: -listen 127.0.0.1:9000 -peer 1.2.3.4:56000 -n 4 -links 1-of-2 dns=[]",
       "Starting free-turn…"},
      {"[freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)", "Starting free-turn…"},
      {"[freeturn] listen ready and DTLS ready", "Starting free-turn…"},
      {"[freeturn] 2025/01/02 Established DTLS connection", "DTLS established"},
      {"[freeturn] DTLS ready — WireGuard can connect", "DTLS established"},
      {"[wireguard] import this key manually in WireGuard.app: File → Import tunnel(s) from file → /x.conf",
       "DTLS up — import WireGuard.conf manually"},
      {"[cli] system WireGuard OK backend=manual /Applications/WireGuard.app (manual import)",
       "DTLS up — import WireGuard.conf manually"},
      {"[cli] connected via wg0 (wg-quick) — Ctrl+C to disconnect", "Connected"},
      {"[wireguard] wg-quick up /data/run/xturn0.conf", std::nullopt},
      {"[cli] error: tunnel: wg-quick up: exit status 1", std::nullopt},
      {"  2025/01/02 10:00:00 [cli] error: no key  ", "Error", "2025/01/02 10:00:00 [cli] error: no key"},
      {"[CLI] ERROR: Upper case", "Error", "[CLI] ERROR: Upper case"},
      {"[freeturn] error: something", std::nullopt},
      {"error: plain", std::nullopt},
      {"[cli] established dtls connection", std::nullopt},  // case matters outside rule 6
      {"starting /x/bin/zepra-tunlet -data-dir /x/data", std::nullopt},
      {"stopping…", std::nullopt},
      {"process exited", std::nullopt},
      {"process exited: exit status 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto change = status::fromLine(c.line);
    if (!c.status) {
      EXPECT_FALSE(change) << c.line;
      continue;
    }
    ASSERT_TRUE(change) << c.line;
    EXPECT_EQ(change->status, *c.status) << c.line;
    EXPECT_EQ(change->lastError, c.lastError) << c.line;
  }
}

// The lines of an engine that keeps its connection alive, shown as the window shows them.
TEST(StatusRules, StayingConnectedLinesInBothLanguages) {
  struct Case {
    std::string line;
    std::optional<std::string> en, ru;  // nullopt: the line changes nothing
  };
  const std::string ts = "2025/01/02 10:00:00 ";
  const Case cases[] = {
      {ts + "[freeturn] process exited: exit status 1", std::nullopt, std::nullopt},
      {ts + "[freeturn] process exited: signal: killed", std::nullopt, std::nullopt},
      {ts + "[cli] reconnecting: relay exited (attempt 1, in 0 s)", "Reconnecting…", "Переподключение…"},
      {ts + "[cli] reconnecting: no handshake (attempt 2, in 1 s)", "Reconnecting…", "Переподключение…"},
      {ts + "[cli] reconnecting: handshake lost (attempt 7, in 31 s)", "Reconnecting…", "Переподключение…"},
      {ts + "[cli] reconnecting: network changed (attempt 3, in 2 s)", "Reconnecting…", "Переподключение…"},
      {ts + "[cli] relay ready again", "Connected", "Подключено"},
      {ts + "[cli] tunnel: first handshake after 3 s", "Connected", "Подключено"},
      {ts + "[cli] tunnel: no handshake 30 s after connecting", "No handshake", "Нет рукопожатия"},
      {ts + "[cli] tunnel: handshake lost (last one 185 s ago)", std::nullopt, std::nullopt},
      {ts + "[cli] waiting for network: no default route", "Waiting for network", "Ожидание сети"},
      // The relay client's own words, echoed by the engine, do not pass for the engine's.
      {ts + "[freeturn] reconnecting: TURN allocation expired", std::nullopt, std::nullopt},
      {ts + "[freeturn] relay ready again", std::nullopt, std::nullopt},
      {ts + "[freeturn] waiting for network: retry", std::nullopt, std::nullopt},
      {ts + "[freeturn] no handshake", std::nullopt, std::nullopt},
      // The rules before them still come first.
      {ts + "[cli] error: reconnecting: relay exited", "Error", "Ошибка"},
      {ts + "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect", "Connected", "Подключено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto change = status::fromLine(c.line);
    if (!c.en) {
      EXPECT_FALSE(change) << change->status;
      continue;
    }
    ASSERT_TRUE(change);
    EXPECT_EQ(i18n::displayStatus(change->status, "en"), *c.en);
    EXPECT_EQ(i18n::displayStatus(change->status, "ru"), *c.ru);
  }
}

// The word beside the status follows the engine's lines about its leak protection, and none of
// those lines moves the status itself.
TEST(StatusRules, ProtectionLines) {
  struct Case {
    std::string line;
    std::optional<bool> on;
  };
  const std::string ts = "2025/01/02 10:00:00 ";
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
    EXPECT_EQ(status::protectionFromLine(c.line), c.on);
    if (c.on) {
      EXPECT_FALSE(status::fromLine(c.line));
    }
  }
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
      {status::NoHandshake, "No handshake", "Нет рукопожатия"},
      {status::WaitingForNetwork, "Waiting for network", "Ожидание сети"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(i18n::displayStatus(r.word, "en"), r.en);
    EXPECT_EQ(i18n::displayStatus(r.word, "ru"), r.ru);
    EXPECT_EQ(i18n::displayStatus(r.word, "de"), r.en) << "unknown languages read English";
  }
  // Close but not equal: shown as it is.
  EXPECT_EQ(i18n::displayStatus("Starting...", "ru"), "Starting...");
  EXPECT_EQ(i18n::displayStatus("idle", "ru"), "idle");
  EXPECT_EQ(i18n::displayStatus("Idle ", "ru"), "Idle ");
}

TEST(Languages, ParseLang) {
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
  EXPECT_EQ(gui::keepTail("xжy", 3), "жy");
  // "—" is three bytes.
  EXPECT_EQ(gui::keepTail("a—b", 3), "b");
  EXPECT_EQ(gui::keepTail("a—b", 4), "—b");
  std::string big(50000, 'a');
  big += "tail";
  EXPECT_EQ(gui::keepTail(big, 40000).size(), 40000u);
  EXPECT_EQ(gui::keepTail(big, 40000).substr(39996), "tail");
}

}  // namespace
