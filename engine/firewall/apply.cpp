// The half of the firewall that changes the system: running nft, ip, pfctl and route, and the
// record of what they put in place.
#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/process.h"
#include "base/strings.h"
#include "firewall/firewall.h"

namespace firewall {
namespace {

// Puts a plan's leak protection in place by running system tools, and takes it down again from a
// record of what was applied. Apply hands the plan to one routine per platform, which writes each
// step into the caller's Applied and passes it to the recorder before running the command. ToJson
// and FromJson carry that record through storage, and Remove works from the record alone, without
// the plan. The remaining functions read or clear state that wg-quick leaves in nftables and the
// routing rules. In functions that must finish despite errors, a Status named first holds the
// earliest failure and tests true while there is none.
const char* platformName(Platform p) {
  return p == Platform::MacOS ? "macos" : "linux";
}

std::string nftTableName() {
  return fmt::format("{} {}", kNftFamily, kNftTable);
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Failure has two levels: an error Result means no run result was obtained, while a tool that ran
// and failed shows only in status. Callers check both before trusting output.
Result<proc::RunResult> runCommand(const Runner& runner, const Argv& argv) {
  return proc::runTool(runner.prefix, argv);
}

// The harmless texts mark failures that mean the wanted state already holds, such as deleting a
// route that is gone. They let a step be repeated.
Status runStep(const Runner& runner, const Argv& argv, std::string_view input = {},
               std::initializer_list<std::string_view> harmless = {}) {
  return proc::runStep(runner.prefix, argv, input, harmless);
}

// An empty recorder counts as success, so a caller may apply without keeping a record. Otherwise
// its error must reach the caller before the step's command runs.
Status record(const Recorder& recorder, const Applied& applied) {
  if (!recorder) return {};
  auto st = recorder(applied);
  if (!st) return fail(wrap("record leak protection", st.error()));
  return {};
}

Status applyLinux(const Plan& plan, const Runner& runner, const Recorder& recorder, Applied& applied) {
  if (NeedsFilter(plan)) {
    // Set before nft runs and left set if nft fails. Remove can act on it either way, because
    // NftRemoval declares the table before deleting it.
    applied.nftTable = true;
    if (auto st = record(recorder, applied); !st) return st;
    if (auto st = runStep(runner, {"nft", "-f", "-"}, NftRuleset(plan)); !st)
      return fail(wrap("load nftables table " + nftTableName(), st.error()));
  }
  if (plan.table != 0) {
    applied.blackholeTable = plan.table;
    if (auto st = record(recorder, applied); !st) return st;
    if (auto st = runStep(runner, BlackholeAdd(plan.table)); !st)
      return fail(wrap(fmt::format("add blackhole route to table {}", plan.table), st.error()));
  }
  return {};
}

Status applyMac(const Plan& plan, const Runner& runner, const Recorder& recorder, Applied& applied) {
  if (NeedsFilter(plan)) {
    // The anchor is recorded before pf is enabled: a reference taken and lost in a crash leaves pf
    // on with the system's own rules, which changes nothing; rules left behind would.
    applied.pfAnchor = true;
    if (auto st = record(recorder, applied); !st) return st;
    // Applied again (a new tunnel, a new network): the reference taken the first time still holds.
    if (applied.pfToken.empty()) {
      Argv enable = {"pfctl", "-E"};
      auto r = runCommand(runner, enable);
      if (!r) return fail(wrap("enable pf", r.error()));
      if (!r->status.ok()) return fail(wrap("enable pf", proc::toolError(enable, *r)));
      // The token exists only once pfctl has run, so this is the one value recorded after its
      // step. Output holding the line "Token : 1234" yields "1234"; without a token the reference
      // could not be released later, so the apply stops.
      applied.pfToken = ParsePfToken(r->output);
      if (applied.pfToken.empty()) return fail("enable pf: pfctl -E printed no token");
      if (auto st = record(recorder, applied); !st) return st;
    }
    // Runs on every apply, even when pf is already enabled, so that a changed plan reaches the
    // anchor.
    if (auto st = runStep(runner, {"pfctl", "-a", std::string(kPfAnchor), "-f", "-"}, PfAnchorRules(plan));
        !st)
      return fail(wrap(fmt::format("load pf anchor {}", kPfAnchor), st.error()));
  }
  // Routes of an earlier LAN go before the new ones are recorded in their place.
  if (!applied.rejectScope.empty() && applied.rejectScope != plan.lanInterface) {
    // Deletes both halves of the old scope; a half that is already gone counts as deleted.
    for (const auto& argv : RejectRoutesDel(applied.rejectScope))
      if (auto st = runStep(runner, argv, {}, {"not in table"}); !st)
        return fail(wrap("remove reject route", st.error()));
    // Cleared only after both deletions succeed. After a failure the record still names the old
    // interface, so Remove can try again.
    applied.rejectScope.clear();
    if (auto st = record(recorder, applied); !st) return st;
  }
  // The reject routes need an interface for their scope and a gateway to point at; with either one
  // unknown, none are added.
  if (!plan.lanInterface.empty() && !plan.lanGateway.empty()) {
    applied.rejectScope = plan.lanInterface;
    if (auto st = record(recorder, applied); !st) return st;
    // The two /1 halves together cover all of IPv4. "File exists" is accepted because applying
    // again on the same LAN meets its own routes.
    for (const auto& argv : RejectRoutesAdd(plan.lanInterface, plan.lanGateway))
      if (auto st = runStep(runner, argv, {}, {"File exists"}); !st)
        return fail(wrap("add reject route", st.error()));
  }
  return {};
}

}  // namespace

// The table and anchor are written by name instead of as true or false, which lets FromJson
// compare them with the engine's own. An empty name means not applied.
jsonx::Json ToJson(const Applied& a) {
  jsonx::Json j = jsonx::Json::object();
  j["platform"] = platformName(a.platform);
  j["nftTable"] = a.nftTable ? nftTableName() : "";
  j["blackholeTable"] = a.blackholeTable;
  j["pfAnchor"] = a.pfAnchor ? std::string(kPfAnchor) : "";
  j["pfToken"] = a.pfToken;
  j["rejectScope"] = a.rejectScope;
  return j;
}

Result<Applied> FromJson(const jsonx::Json& value) {
  // A record names only what the engine itself put there: a table, anchor or interface of any other
  // name is refused rather than removed, so an edited record cannot make us delete someone else's.
  if (auto st = jsonx::expectObject(value, "leak protection record"); !st) return fail(st.error());
  Applied a;
  std::string platform, nftTable, pfAnchor;
  // Read wider than the field it fills so the range check comes before narrowing: 4294967296 cast
  // straight to uint32_t would become 0, which means no table.
  int64_t table = 0;
  for (auto st :
       {jsonx::getString(value, "platform", platform), jsonx::getString(value, "nftTable", nftTable),
        jsonx::getInt(value, "blackholeTable", table), jsonx::getString(value, "pfAnchor", pfAnchor),
        jsonx::getString(value, "pfToken", a.pfToken), jsonx::getString(value, "rejectScope", a.rejectScope)})
    if (!st) return fail(wrap("leak protection record", st.error()));
  if (platform == "macos")
    a.platform = Platform::MacOS;
  else if (platform == "linux" || platform.empty())
    a.platform = Platform::Linux;
  else
    return fail("leak protection record: unknown platform " + str::quote(platform));
  if (!nftTable.empty() && nftTable != nftTableName())
    return fail("leak protection record: table " + str::quote(nftTable) + " is not ours");
  a.nftTable = !nftTable.empty();
  if (!pfAnchor.empty() && pfAnchor != kPfAnchor)
    return fail("leak protection record: anchor " + str::quote(pfAnchor) + " is not ours");
  a.pfAnchor = !pfAnchor.empty();
  if (table < 0 || table > int64_t(UINT32_MAX))
    return fail(fmt::format("leak protection record: routing table {} is out of range", table));
  a.blackholeTable = uint32_t(table);
  if (!a.pfToken.empty() && !allDigits(a.pfToken))
    return fail("leak protection record: pf token " + str::quote(a.pfToken) + " is not a number");
  // Borrows the plan's interface name check for the scope. Validate refuses an empty tunnel name,
  // hence the placeholder.
  Plan probe;
  probe.tunnel = "probe";
  probe.lanInterface = a.rejectScope;
  if (!a.rejectScope.empty() && !Validate(probe))
    return fail("leak protection record: interface " + str::quote(a.rejectScope) + " is not valid");
  return a;
}

// Asks only for tools this plan would use, with the same NeedsFilter and table tests that the
// apply step makes.
Status CheckTools(const Plan& plan, Platform platform) {
  auto need = [](const char* tool, const std::string& why) -> Status {
    if (proc::lookPath(tool)) return {};
    return fail(fmt::format("{} not found: {}", tool, why));
  };
  if (platform == Platform::MacOS) {
    if (NeedsFilter(plan))
      if (auto st = need("pfctl", "leak protection needs pf"); !st) return st;
    if (!plan.lanInterface.empty())
      if (auto st = need("route", "leak protection needs the route tool"); !st) return st;
    return {};
  }
  if (NeedsFilter(plan)) {
    std::string why =
        plan.strict ? "strict mode needs nftables: install nftables, or run without -strict"
                    : "install nftables, or run with -keep-ipv6 to leave IPv6 outside the tunnel unprotected";
    // With both protections on, dropping -strict alone would still leave the IPv6 block needing
    // nft, so the advice has to name both flags.
    if (plan.strict && !plan.keepIPv6)
      why =
          "install nftables (strict mode and the IPv6 block need it), or run with -keep-ipv6 and without "
          "-strict";
    if (auto st = need("nft", why); !st) return st;
  }
  if (plan.table != 0)
    if (auto st = need("ip", "install iproute2"); !st) return st;
  return {};
}

// The fwmark doubles as the table number: "0xca6c" gives 51820, and "off" gives 0. The name is
// validated first because it becomes a command argument.
Result<uint32_t> TunnelTable(const std::string& tunnel, const Runner& runner) {
  Plan probe;
  probe.tunnel = tunnel;
  if (auto st = Validate(probe); !st) return fail(st.error());
  Argv argv = {"wg", "show", tunnel, "fwmark"};
  auto r = runCommand(runner, argv);
  if (!r) return fail(wrap("read the tunnel's routing table", r.error()));
  if (!r->status.ok()) return fail(wrap("read the tunnel's routing table", proc::toolError(argv, *r)));
  return ParseFwmark(r->output);
}

// An invalid plan fails before anything is recorded or run. Pass the same applied when applying
// again: on macOS its pfToken prevents a second reference, and its rejectScope tells which old
// routes to remove.
Status Apply(const Plan& plan, Platform platform, const Runner& runner, const Recorder& recorder,
             Applied& applied) {
  if (auto st = Validate(plan); !st) return st;
  applied.platform = platform;
  return platform == Platform::MacOS ? applyMac(plan, runner, recorder, applied)
                                     : applyLinux(plan, runner, recorder, applied);
}

// The renderers silently skip addresses they cannot parse, so each one is checked here first and a
// bad entry fails the whole update. An empty list empties the set. The record needs no change,
// since the set belongs to the table or anchor it already names.
Status UpdatePinned(const std::vector<std::string>& pinned, Platform platform, const Runner& runner) {
  for (const auto& address : pinned) {
    Plan probe;
    probe.tunnel = "probe";
    probe.pinned = {address};
    if (auto st = Validate(probe); !st) return fail(wrap("update the pinned addresses", st.error()));
  }
  auto st = platform == Platform::MacOS ? runStep(runner, PfPinnedUpdate(pinned))
                                        : runStep(runner, {"nft", "-f", "-"}, NftPinnedUpdate(pinned));
  if (!st) return fail(wrap("update the pinned addresses", st.error()));
  return {};
}

Status DropTunnelRules(uint32_t table, const Runner& runner) {
  if (table == 0) return {};
  Status first;
  // IPv4 and IPv6 rules are listed separately, and a failure in one family does not keep the other
  // from being cleared.
  for (bool ipv6 : {false, true}) {
    Argv list = {"ip", ipv6 ? "-6" : "-4", "rule", "show"};
    auto r = runCommand(runner, list);
    if (!r || !r->status.ok()) {
      if (first) first = r ? fail(proc::toolError(list, *r)) : fail(r.error());
      continue;
    }
    // A rule already gone (someone else was quicker) is what we wanted.
    for (const auto& argv : TunnelRuleDeletions(r->output, table, ipv6))
      if (auto st = runStep(runner, argv, {}, {"No such file or directory"}); !st && first) first = st;
  }
  if (!first) return fail(wrap(fmt::format("remove the rules of routing table {}", table), first.error()));
  return {};
}

Result<bool> DropWgQuickLeftovers(const std::string& tunnel, const Runner& runner) {
  if (!proc::lookPath("nft")) return false;  // no nftables: no tables of wg-quick's either
  const Argv list = {"nft", "list", "tables"};
  auto tables = runCommand(runner, list);
  if (!tables) return fail(tables.error());
  if (!tables->status.ok()) return fail(proc::toolError(list, *tables));
  auto families = WgQuickTableFamilies(tables->output, tunnel);
  // Marks are collected while the tables still exist, because deleting a table takes with it the
  // rules that name the mark.
  std::vector<uint32_t> marks;
  Status first;
  for (const auto& family : families) {
    const std::string name = "wg-quick-" + tunnel;
    // A listing that fails only means no mark is learned from this table; its deletion is still
    // attempted.
    if (auto rules = runCommand(runner, {"nft", "list", "table", family, name});
        rules && rules->status.ok()) {
      uint32_t mark = WgQuickMark(rules->output);
      // The ip and ip6 tables can carry the same mark, and DropTunnelRules already covers both
      // families, so one entry is enough.
      if (mark != 0 && std::find(marks.begin(), marks.end(), mark) == marks.end()) marks.push_back(mark);
    }
    if (auto st =
            runStep(runner, {"nft", "delete", "table", family, name}, {}, {"No such file or directory"});
        !st && first) {
      first = st;
    }
  }
  for (uint32_t mark : marks) {
    if (auto st = DropTunnelRules(mark, runner); !st && first) first = st;
  }
  if (!first) return fail(first.error());
  // Reports whether tables were found, not whether any routing rules were deleted.
  return !families.empty();
}

// The routes go first and the filter after them; on macOS the pf reference is released last. The
// record is not modified, so clearing it after success is up to the caller.
Status Remove(const Applied& applied, const Runner& runner) {
  Status first;
  auto keep = [&](Status st, std::string_view what) {
    if (!st && first) first = fail(wrap(what, st.error()));
  };
  if (applied.platform == Platform::MacOS) {
    if (!applied.rejectScope.empty())
      for (const auto& argv : RejectRoutesDel(applied.rejectScope))
        keep(runStep(runner, argv, {}, {"not in table"}), "remove reject route");
    if (applied.pfAnchor)
      keep(runStep(runner, {"pfctl", "-a", std::string(kPfAnchor), "-F", "rules"}),
           fmt::format("flush pf anchor {}", kPfAnchor));
    // A token pf no longer knows (released before, or pf restarted) leaves nothing to release.
    if (!applied.pfToken.empty())
      keep(runStep(runner, {"pfctl", "-X", applied.pfToken}, {}, {"Invalid argument", "No such"}),
           "release pf reference");
    return first;
  }
  // Zero means no blackhole was applied. "No such process" is how the kernel reports a route that
  // does not exist.
  if (applied.blackholeTable != 0)
    keep(runStep(runner, BlackholeDel(applied.blackholeTable), {}, {"No such process"}),
         fmt::format("remove blackhole route from table {}", applied.blackholeTable));
  if (applied.nftTable)
    keep(runStep(runner, {"nft", "-f", "-"}, NftRemoval()), "remove nftables table " + nftTableName());
  return first;
}

}  // namespace firewall
