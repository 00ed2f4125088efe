#pragma once
// Every change to the pinned routes as a value first: the commands that pin, unpin, re-pin or
// reject a set of addresses, planned from the tool alone and run by one runner. Where the tool
// reads many commands in one process (ip's batch mode), a change is one process, so that a
// reaction to a lost network costs one process start, not one per pinned address. Planning is
// pure, so both tools' plans can be checked on any machine.
#include <cstdint>
#include <string>
#include <vector>

#include "peerroute/peerroute.h"

namespace peerroute {

struct RouteStep {
  size_t key = 0;                      // the address it serves, as an index into the planned keys
  std::vector<std::string> argv;       // the command on its own
  std::vector<std::string> ifMissing;  // run instead when argv finds no route to change (macOS)
  bool failRoute = false;              // it makes or takes the fail route: the key's outcome is its pin's
  bool operator==(const RouteStep&) const = default;
};

struct RouteBatch {
  // The process that reads the steps as lines (each step's RouteCommands::lineOf); empty: the
  // steps run each on its own, in order, or all at once with `together`.
  std::vector<std::string> batchArgv;
  std::vector<RouteStep> steps;
  bool together = false;  // steps of distinct addresses, none waiting for another's outcome
  bool operator==(const RouteBatch&) const = default;
};

// Pins `keys` ("a.b.c.d/32") via `gateway`, each with its fail route first where the tool keeps
// one: no moment has a pin without the route behind it.
RouteBatch PlanPins(RouteTool tool, const std::vector<std::string>& keys, const std::string& gateway);
// Deletes the routes of `keys`, fail routes included (failMetric: what the record says they were
// made with; 0 for none), each fail route before its pin: a delete without a metric takes the
// first route of an address, which must be the pin.
RouteBatch PlanUnpins(RouteTool tool, const std::vector<std::string>& keys, uint32_t failMetric);
// Points the routes of `keys` at `gateway`, in place; `fromReject` when they are reject routes now.
RouteBatch PlanRepins(RouteTool tool, const std::vector<std::string>& keys, const std::string& gateway,
                      bool fromReject);
// Turns the routes of `keys` into reject routes, in place (added where missing).
RouteBatch PlanRejects(RouteTool tool, const std::vector<std::string>& keys);

// The metric of the fail routes that `tool` keeps behind its pins; 0 where it keeps none.
uint32_t FailMetric(RouteTool tool);

}  // namespace peerroute
