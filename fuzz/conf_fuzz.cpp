// The WireGuard configuration rewrite and its readers on arbitrary bytes. Input: the relay listen
// address up to the first line feed, then the configuration (no line feed: no listen address, the
// whole input is the configuration). A listen address is one line of text by nature, so the
// stability check below only ever sees single-line ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ipaddr.h"
#include "base/strings.h"
#include "wireguard/conf.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkRewrite(std::string_view conf, std::string_view listen) {
  std::string once = wireguard::NormalizeForTurn(conf, listen);
  if (wireguard::NormalizeForTurn(once, listen) != once) broken("rewriting a rewrite changed it");
  if (conf.find("[Interface]") == std::string_view::npos) {
    if (once != conf) broken("text without [Interface] was changed");
    return;
  }
  // Every peer section ends up with the relay endpoint, so the reader sees it or nothing.
  std::string effective(listen.empty() ? wireguard::kDefaultRelayListen : listen);
  if (effective.find('=') == std::string::npos) {
    std::string ep = wireguard::EndpointFromConf(once);
    if (!ep.empty() && ep != str::trim(effective)) broken("endpoint after rewrite is not the relay");
  }
}

void checkList(std::string_view list) {
  std::string once = wireguard::detail::filterIPv6List(list);
  if (wireguard::detail::filterIPv6List(once) != once) broken("filtering a filtered list changed it");
}

void checkAddress(std::string_view text) {
  auto a = ipaddr::parse(text);
  if (!a) return;
  auto again = ipaddr::parse(a->text());
  if (!again || again->text() != a->text() || again->bytes() != a->bytes()) broken("address text round trip");
  (void)a->isLoopback();
  (void)a->unmap().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view listen = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::string_view conf = nl == std::string_view::npos ? input : input.substr(nl + 1);
  checkRewrite(conf, listen);
  (void)wireguard::EndpointFromConf(input);
  (void)wireguard::IsLoopbackEndpoint(input);
  (void)ipaddr::splitHostPort(input);
  checkList(input);
  checkAddress(input);
  return 0;
}
