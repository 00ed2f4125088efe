/*
 * Checks which DNS resolvers the relay client is given once the configuration's DNS line and the
 * -lan-dns choice are weighed. chooseTunnelDNS keeps its decision outside the test, where
 * dnsThroughTunnel and relayResolvers read it, so each case has to choose before it looks.
 */
#include "app/tunneldns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kConf =
    "[Interface]\nPrivateKey = k\nDNS = 1.1.1.1, corp.example\n[Peer]\nPublicKey = p\n";

// Which resolvers the relay client gets, and so which are pinned outside the tunnel: never one the
// key names as the tunnel's.
TEST(TunnelDNS, TheTunnelsResolversAreNeverTheRelays) {
  struct Case {
    const char* name;
    std::string conf;
    bool lanDNS;
    bool through;
  };
  const Case cases[] = {
      {"the key names a resolver", kConf, false, true},
      {"-lan-dns", kConf, true, false},
      {"no DNS setting", "[Interface]\nPrivateKey = k\n", false, false},
      {"search domains alone", "[Interface]\nDNS = corp.example\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app::chooseTunnelDNS(c.conf, c.lanDNS));
    EXPECT_EQ(app::dnsThroughTunnel(), c.through);
    const auto resolvers = app::relayResolvers();
    EXPECT_THAT(resolvers, Contains("8.8.8.8"));
    if (c.through)
      EXPECT_THAT(resolvers, Not(Contains("1.1.1.1")));
    else
      EXPECT_THAT(resolvers, Contains("1.1.1.1"));
  }
}

TEST(TunnelDNS, ASettingThatCannotBeWrittenSafelyEndsTheRunBeforeAnythingChanges) {
  // One bad search domain refuses the whole line, although a valid address stands before it.
  auto st = app::chooseTunnelDNS("[Interface]\nDNS = 10.77.0.1, bad;domain\n", false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("-lan-dns"));
  EXPECT_FALSE(app::dnsThroughTunnel());
}

}  // namespace
