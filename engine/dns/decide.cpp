// The half of name resolution through the tunnel that only decides: the choice of back-end, the
// texts and command lines each one takes, and the record's JSON form.
#include <fmt/format.h>

#include <algorithm>

#include "base/ipaddr.h"
#include "base/strings.h"
#include "dns/dns.h"

namespace dns {
namespace {

// 15 characters is Linux's limit for an interface name. The allowed set has no blank, line break
// or slash, so the name stays one word in resolver text and scutil scripts.
bool plainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// A search domain as resolver files and resolved take it: labels of letters, digits, '-' and '_'.
bool plainDomain(std::string_view name) {
  // 253 is the longest a domain name can be in text form. A leading '-' is refused because the
  // name becomes a resolvectl argument and would be read as an option.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Adding and deleting must both take the name from here, or the delete would miss the entry:
// xturn0 becomes tun.xturn0 in both.
std::string resolvconfName(const std::string& interface) {
  return "tun." + interface;
}

// These words are stored in the record and matched by fileStateFrom, so changing one makes
// existing records unreadable.
const char* kindName(FileState::Kind kind) {
  switch (kind) {
    case FileState::Kind::File:
      return "file";
    case FileState::Kind::Symlink:
      return "symlink";
    case FileState::Kind::Missing:
      break;
  }
  return "missing";
}

// The record keeps a resolver file's bytes as hex: the file need not be UTF-8, and JSON text must be.
std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned: with a signed char, a byte above 127 would give a negative
  // index into the digits. The letter n, 0x6e, becomes "6e".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The inverse of toHex, and as strict: it takes lowercase digits only, so "6E" is an error. Empty
// input gives empty content.
Result<std::string> fromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // The loop reads two digits at a time, and this check keeps hex[i + 1] inside the string.
  if (hex.size() % 2 != 0) return fail("resolver file content: odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("resolver file content: not hex");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Writes only the fields that mean something for the kind; a missing file is just its kind.
jsonx::Json fileStateJson(const FileState& s) {
  jsonx::Json j{{"kind", kindName(s.kind)}};
  if (s.kind == FileState::Kind::Symlink) j["target"] = s.target;
  if (s.kind == FileState::Kind::File) {
    j["content_hex"] = toHex(s.content);
    j["mode"] = static_cast<int64_t>(s.mode);
  }
  if (s.kind != FileState::Kind::Missing) {
    j["uid"] = static_cast<int64_t>(s.uid);
    j["gid"] = static_cast<int64_t>(s.gid);
  }
  return j;
}

Result<FileState> fileStateFrom(const jsonx::Json& j) {
  if (auto st = jsonx::expectObject(j, "resolver file"); !st) return fail(st.error());
  FileState s;
  std::string kind, hex;
  // The starting values equal FileState's own defaults, and the 64-bit type lets the range checks
  // below see a value before it is narrowed.
  int64_t mode = 0644, uid = 0, gid = 0;
  if (auto st = jsonx::getString(j, "kind", kind); !st) return fail(st.error());
  if (auto st = jsonx::getString(j, "target", s.target); !st) return fail(st.error());
  if (auto st = jsonx::getString(j, "content_hex", hex); !st) return fail(st.error());
  if (auto st = jsonx::getInt(j, "mode", mode); !st) return fail(st.error());
  if (auto st = jsonx::getInt(j, "uid", uid); !st) return fail(st.error());
  if (auto st = jsonx::getInt(j, "gid", gid); !st) return fail(st.error());
  if (kind == "file") {
    s.kind = FileState::Kind::File;
  } else if (kind == "symlink") {
    s.kind = FileState::Kind::Symlink;
    // A link cannot be created with an empty target, so such a record is refused here and not
    // halfway through a restore.
    if (s.target.empty()) return fail("resolver file: a symbolic link without a target");
  } else if (kind != "missing") {
    return fail("resolver file: unknown kind " + str::quote(kind));
  }
  if (mode < 0 || mode > 07777) return fail("resolver file: mode out of range");
  // The limit stops one short of 0xFFFFFFFF, because chown reads that value, -1, as "leave the
  // owner unchanged".
  if (uid < 0 || gid < 0 || uid > 0xFFFFFFFE || gid > 0xFFFFFFFE)
    return fail("resolver file: owner out of range");
  auto content = fromHex(hex);
  if (!content) return fail(content.error());
  s.content = std::move(*content);
  s.mode = static_cast<mode_t>(mode);
  s.uid = static_cast<uid_t>(uid);
  s.gid = static_cast<gid_t>(gid);
  return s;
}

}  // namespace

// These names go into the record and FromJson compares against them, so they must stay stable and
// distinct.
std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::Resolvconf:
      return "resolvconf";
    case Backend::Resolved:
      return "resolved";
    case Backend::Scutil:
      return "scutil";
    case Backend::File:
      break;
  }
  return "file";
}

Status Validate(const Plan& plan) {
  if (!plainInterfaceName(plan.interface))
    return fail("tunnel interface name " + str::quote(plan.interface) + " is not valid");
  // Without this check the resolver text would have no nameserver line at all.
  if (plan.servers.empty()) return fail("no DNS server to use");
  for (const auto& s : plan.servers) {
    auto a = ipaddr::parse(s);
    // An address with a zone, such as fe80::1%eth0, is refused although it parses.
    if (!a || !a->zone().empty()) return fail("DNS server " + str::quote(s) + " is not an IP address");
  }
  for (const auto& d : plan.search)
    if (!plainDomain(d)) return fail("DNS search domain " + str::quote(d) + " is not a domain name");
  return {};
}

Plan FromDNSValues(const std::vector<std::string>& values) {
  Plan plan;
  for (const auto& value : values) {
    for (const auto& item : str::split(value, ",")) {
      std::string word = str::trim(item);
      if (word.empty()) continue;
      // Whatever does not parse as an address lands among the search domains, even a mistyped
      // address; only Validate looks at its characters. Repeats are found by spelling, so two
      // forms of one IPv6 address both stay.
      auto& list = ipaddr::parse(word) ? plan.servers : plan.search;
      if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
    }
  }
  return plan;
}

Backend Choose(const SystemView& view) {
  // The content counts only when the file is not a link; a link is judged by its target alone. For
  // example, ../run/systemd/resolve/stub-resolv.conf matches on its directory.
  const bool resolvedStub = view.linkTarget.find("/systemd/resolve/") != std::string::npos ||
                            (view.linkTarget.empty() && str::contains(view.content, "nameserver 127.0.0.53"));
  // A stub without resolvectl falls through. Its link does not contain "resolvconf" (the file name
  // has a dot), so the choice ends at File.
  if (resolvedStub && view.resolvectl) return Backend::Resolved;
  // Tested second, so a plain file that shows both marks goes to systemd-resolved when resolvectl
  // is there.
  const bool resolvconfFile = view.linkTarget.find("resolvconf") != std::string::npos ||
                              (view.linkTarget.empty() && str::contains(view.content, "resolvconf"));
  if (resolvconfFile && view.resolvconf) return Backend::Resolvconf;
  return Backend::File;
}

// The same plan must give the same bytes each time: applyFile compares this text with the file to
// decide whether a write is needed. It also serves as resolvconf's standard input.
std::string ResolvConfText(const Plan& plan) {
  std::string out =
      fmt::format("# Written by zepra-tunlet while connected through {}; restored when it disconnects.\n",
                  plan.interface);
  for (const auto& s : plan.servers) out += "nameserver " + s + "\n";
  // All domains share one line because in a resolver file a later search line replaces an earlier
  // one.
  if (!plan.search.empty()) out += "search " + str::join(plan.search, " ") + "\n";
  return out;
}

Argv ResolvconfAdd(const std::string& interface) {
  return {"resolvconf", "-a", resolvconfName(interface), "-m", "0", "-x"};
}

Argv ResolvconfDel(const std::string& interface) {
  // With -f an entry that does not exist is not treated as an error, which suits a delete that may
  // be repeated.
  return {"resolvconf", "-d", resolvconfName(interface), "-f"};
}

std::vector<Argv> ResolvedSet(const Plan& plan) {
  Argv servers = {"resolvectl", "dns", plan.interface};
  servers.insert(servers.end(), plan.servers.begin(), plan.servers.end());
  // "~." routes every name to this link, whatever the LAN's link says.
  Argv domains = {"resolvectl", "domain", plan.interface, "~."};
  domains.insert(domains.end(), plan.search.begin(), plan.search.end());
  return {servers, domains, {"resolvectl", "default-route", plan.interface, "yes"}};
}

Argv ResolvedRevert(const std::string& interface) {
  // One revert drops all the per-link settings that ResolvedSet makes, so undoing needs only the
  // interface name.
  return {"resolvectl", "revert", interface};
}

std::string ScutilSet(const Plan& plan) {
  std::string out = "d.init\n";
  // The "*" makes the value an array, the form this key takes even for a single server.
  out += "d.add ServerAddresses * " + str::join(plan.servers, " ") + "\n";
  if (!plan.search.empty()) out += "d.add SearchDomains * " + str::join(plan.search, " ") + "\n";
  // The empty domain matches every name: the tunnel's servers are asked first for all of them.
  out += "d.add SupplementalMatchDomains * \"\"\n";
  out += "d.add InterfaceName " + plan.interface + "\n";
  // The lines above only fill scutil's local dictionary; this one stores it under the key, so it
  // must come last.
  out += fmt::format("set {}\n", kScutilKey);
  return out;
}

std::string ScutilRemove() {
  return fmt::format("remove {}\n", kScutilKey);
}

// An empty record becomes an empty object, which FromJson reads back as nothing applied. Fields
// that are not set are left out.
jsonx::Json ToJson(const Applied& applied) {
  if (!applied.backend) return jsonx::Json::object();
  jsonx::Json j{{"backend", std::string(BackendName(*applied.backend))}};
  if (!applied.interface.empty()) j["interface"] = applied.interface;
  if (applied.original) j["original"] = fileStateJson(*applied.original);
  if (!applied.ours.empty()) j["ours_hex"] = toHex(applied.ours);
  return j;
}

Result<Applied> FromJson(const jsonx::Json& value) {
  if (auto st = jsonx::expectObject(value, "DNS record"); !st) return fail(st.error());
  Applied a;
  std::string backend, oursHex;
  if (auto st = jsonx::getString(value, "backend", backend); !st) return fail(st.error());
  // No back-end means nothing was applied; Restore does nothing with such a record.
  if (backend.empty()) return a;
  // A new back-end has to be added to this list as well as to BackendName, or its records are
  // refused as unknown.
  for (Backend b : {Backend::File, Backend::Resolvconf, Backend::Resolved, Backend::Scutil})
    if (BackendName(b) == backend) a.backend = b;
  if (!a.backend) return fail("DNS record: unknown back-end " + str::quote(backend));
  if (auto st = jsonx::getString(value, "interface", a.interface); !st) return fail(st.error());
  // The name goes into Restore's command lines, so it is checked again when read. Empty is
  // accepted because the File back-end records no interface.
  if (!a.interface.empty() && !plainInterfaceName(a.interface))
    return fail("DNS record: interface name " + str::quote(a.interface) + " is not valid");
  if (const auto* original = jsonx::member(value, "original")) {
    auto state = fileStateFrom(*original);
    if (!state) return fail(wrap("DNS record", state.error()));
    a.original = std::move(*state);
  }
  if (auto st = jsonx::getString(value, "ours_hex", oursHex); !st) return fail(st.error());
  // Empty text decodes to an empty `ours`, which isOurs never matches, so Restore then leaves the
  // resolver file as it is.
  auto ours = fromHex(oursHex);
  if (!ours) return fail(wrap("DNS record", ours.error()));
  a.ours = std::move(*ours);
  return a;
}

}  // namespace dns
