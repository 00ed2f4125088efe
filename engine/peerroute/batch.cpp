#include "peerroute/batch.h"

#include "peerroute/routetool.h"

namespace peerroute {
namespace {

std::string withoutMask(const std::string& key) {
  return key.ends_with("/32") ? key.substr(0, key.size() - 3) : key;
}

// The fallback of a command that may find no route to change; none where the command itself adds
// what is missing (ip's "replace").
std::vector<std::string> orNothing(std::vector<std::string> fallback,
                                   const std::vector<std::string>& command) {
  return fallback == command ? std::vector<std::string>() : fallback;
}

// A tool with a batch mode gets one process for anything more than one command.
RouteBatch finish(RouteTool tool, std::vector<RouteStep> steps) {
  const auto& cmds = detail::routeCommands(tool);
  RouteBatch batch;
  if (cmds.batch && steps.size() > 1) batch.batchArgv = cmds.batch();
  batch.steps = std::move(steps);
  return batch;
}

}  // namespace

uint32_t FailMetric(RouteTool tool) {
  return detail::routeCommands(tool).failMetric;
}

RouteBatch PlanPins(RouteTool tool, const std::vector<std::string>& keys, const std::string& gateway) {
  const auto& cmds = detail::routeCommands(tool);
  std::vector<RouteStep> steps;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string addr = withoutMask(keys[i]);
    if (cmds.failMetric != 0) steps.push_back({i, cmds.addFail(addr), {}, true});
    steps.push_back({i, cmds.add(addr, gateway), {}, false});
  }
  return finish(tool, std::move(steps));
}

RouteBatch PlanUnpins(RouteTool tool, const std::vector<std::string>& keys, uint32_t failMetric) {
  const auto& cmds = detail::routeCommands(tool);
  const bool fail = failMetric != 0 && cmds.failMetric == failMetric;
  std::vector<RouteStep> steps;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string addr = withoutMask(keys[i]);
    if (fail) steps.push_back({i, cmds.delFail(addr), {}, true});
    steps.push_back({i, cmds.del(addr), {}, false});
  }
  return finish(tool, std::move(steps));
}

RouteBatch PlanRepins(RouteTool tool, const std::vector<std::string>& keys, const std::string& gateway,
                      bool fromReject) {
  const auto& cmds = detail::routeCommands(tool);
  const auto& follow = detail::followCommands(tool);
  std::vector<RouteStep> steps;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string addr = withoutMask(keys[i]);
    if (fromReject && follow.rejectNeedsDelete) {
      // The delete's outcome is not the key's: a reject route someone removed is as good as gone.
      steps.push_back({i, cmds.del(addr), {}, true});
      steps.push_back({i, follow.addVia(addr, gateway), {}, false});
    } else {
      steps.push_back({i, follow.repoint(addr, gateway),
                       orNothing(follow.addVia(addr, gateway), follow.repoint(addr, gateway)), false});
    }
  }
  return finish(tool, std::move(steps));
}

RouteBatch PlanRejects(RouteTool tool, const std::vector<std::string>& keys) {
  const auto& follow = detail::followCommands(tool);
  std::vector<RouteStep> steps;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string addr = withoutMask(keys[i]);
    steps.push_back({i, follow.reject(addr), orNothing(follow.addReject(addr), follow.reject(addr)), false});
  }
  RouteBatch batch = finish(tool, std::move(steps));
  // Without a batch mode the rejects still go at once: each moment one waits for its turn, its
  // address may loop into the tunnel.
  batch.together = batch.batchArgv.empty();
  return batch;
}

}  // namespace peerroute
