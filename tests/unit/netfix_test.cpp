/*
 * Checks which nameservers are taken out of a resolver file and what is used when there are none.
 * Each content test writes a file into a temporary directory and compares the whole returned list,
 * so order and dropped entries count too. The last test compares the captured log instead.
 */
#include "netfix/netfix.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "support/testing.h"

namespace {

using Servers = std::vector<std::string>;

// The list is read before the directory object goes out of scope, and each call makes a directory
// of its own.
Servers readFrom(const std::string& content) {
  files::TempDir dir;
  testing_support::writeFile(dir / "resolv.conf", content);
  return netfix::ReadNameservers(dir / "resolv.conf");
}

TEST(ReadNameservers, ResolverFileTable) {
  struct {
    const char* name;
    std::string content;
    Servers want;
  } cases[] = {
      {"duplicate", "nameserver 192.168.1.1\nnameserver 192.168.1.1\n", {"192.168.1.1"}},
      {"trailing comment", "nameserver 192.168.1.1 # router\n", {"192.168.1.1"}},
      {"IPv6", "nameserver fd00::1\n", {}},
      {"mapped IPv6 counts as IPv4", "nameserver ::ffff:192.168.7.7\n", {"192.168.7.7"}},
      {"VPN ranges", "nameserver 10.255.0.53\nnameserver 10.100.1.1\n", {}},
      {"similar range kept", "nameserver 10.25.0.1\n", {"10.25.0.1"}},
      {"capital or commented", "Nameserver 192.168.1.1\n# nameserver 192.168.1.2\n", {}},
      {"alone on its line", "nameserver\nnameserver   \n", {}},
      {"leading zero", "nameserver 010.1.1.1\n", {}},
      {"search and domain, order kept, CRLF, tabs",
       "domain lan\r\nsearch lan\r\n  nameserver\t192.168.1.9\r\nnameserver 1.0.0.1",
       {"192.168.1.9", "1.0.0.1"}},
  };
  // The row's name is printed on failure, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(readFrom(c.content), c.want) << c.name;
}

TEST(ReadNameservers, UnreadableFileGivesNothing) {
  files::TempDir dir;
  EXPECT_TRUE(netfix::ReadNameservers(dir / "missing").empty());
  EXPECT_TRUE(netfix::ReadNameservers(dir.path()).empty());  // a directory cannot be read
}

TEST(ReadNameservers, OverLongLineEndsTheReadButKeepsWhatCameBefore) {
  std::string fits(65535, 'x');  // with its line feed exactly 64 KiB
  EXPECT_EQ(readFrom("nameserver 1.1.1.2\n" + fits + "\nnameserver 1.1.1.3\n"),
            (Servers{"1.1.1.2", "1.1.1.3"}));
  // One byte more: 65536 characters and the line feed make 65537, past the limit, so the line
  // after it is never reached.
  std::string tooLong(65536, 'x');
  EXPECT_EQ(readFrom("nameserver 1.1.1.2\n" + tooLong + "\nnameserver 1.1.1.3\n"), (Servers{"1.1.1.2"}));
}

TEST(LANResolvers, FallsBackToPublicResolvers) {
  files::TempDir dir;
  EXPECT_EQ(netfix::LANResolvers(dir / "missing"), (Servers{"1.1.1.1", "8.8.8.8"}));
  // One usable address replaces the public pair; it is not put in front of it.
  testing_support::writeFile(dir / "resolv.conf", "nameserver 192.168.0.1\n");
  EXPECT_EQ(netfix::LANResolvers(dir / "resolv.conf"), (Servers{"192.168.0.1"}));
}

TEST(ForceLANResolv, OnlyReportsThatNothingIsChanged) {
  LogCapture log;
  // Skipping counts as success, and exactly one log line is expected.
  EXPECT_TRUE(netfix::ForceLANResolv({"192.168.0.1"}));
  EXPECT_EQ(log.lines(), (Servers{std::string("[cli] resolv.conf pin skipped on ") + platform::osName() +
                                  " (use WireGuard DNS strip + host pins)"}));
}

}  // namespace
