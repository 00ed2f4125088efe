/*
 * Runs tables of textual addresses and host:port pairs through the parser and splitter, comparing
 * each result with the row's expectation. In both tables a null expected text means the input must
 * be refused, and the loop moves on before the empty result could be dereferenced. IPv4 addresses
 * mapped into IPv6 have a test of their own, because they answer some questions as IPv6 and others
 * as IPv4.
 */
#include "base/ipaddr.h"

#include <gtest/gtest.h>

namespace {

TEST(IPAddr, ParsesLikeTheRestOfTheSystemAndPrintsCanonically) {
  struct {
    const char* in;
    const char* text;  // nullptr: not an address
    bool v4;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"010.1.1.1", nullptr, false},
      {"1.2.3.256", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"1..2.3", nullptr, false},
      {"1.2.3.4%eth0", nullptr, false},
      {"", nullptr, false},
      {"%eth0", nullptr, false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", false},
      {"1:0:0:0:0:0:0:0", "1::", false},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", false},
      {"fe80::1%lo0", "fe80::1%lo0", false},
      {"fe80::1%", nullptr, false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", false},
      {"::ffff:010.0.0.1", nullptr, false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"12345::", nullptr, false},
      {"1::2::3", nullptr, false},
      {"1:2:3:4::5:6:7:8", nullptr, false},
      {":1", nullptr, false},
      {"1:", nullptr, false},
  };
  for (const auto& c : cases) {
    auto a = ipaddr::parse(c.in);
    if (!c.text) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.text) << c.in;
    EXPECT_EQ(a->is4(), c.v4) << c.in;
  }
}

TEST(IPAddr, MappedAddressesCountAsIPv4) {
  auto a = ipaddr::parse("::ffff:127.0.0.9%en0");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is4in6());
  EXPECT_TRUE(a->isLoopback());
  // Unmapping drops the zone along with the prefix.
  EXPECT_EQ(a->unmap().text(), "127.0.0.9");
  EXPECT_TRUE(a->unmap().is4());
  EXPECT_FALSE(ipaddr::parse("::2")->isLoopback());
  EXPECT_TRUE(ipaddr::parse("::1%lo")->isLoopback());
}

// Brackets are stripped from the host, and an empty port is accepted.
TEST(IPAddr, SplitHostPortLikeGo) {
  struct {
    const char* in;
    const char* host;  // nullptr: no split
    const char* port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80"}, {"[::1]:80", "::1", "80"},     {"name:", "name", ""},
      {"::1", nullptr, nullptr},       {"1.2.3.4", nullptr, nullptr}, {"[::1]", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr}, {"a]:80", nullptr, nullptr},   {"[a:80", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = ipaddr::splitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.in;
      continue;
    }
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
