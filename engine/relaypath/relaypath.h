#pragma once
// Which way through the relay to try next. Each call link of the relay settings is a path (the
// settings offer one transport and one obfuscation profile, so a link is all that tells paths
// apart). TURN servers get blocked one link at a time, so a path that failed is not tried again
// first: it is cooled down for a while, during which every other path goes before it; the path that
// last carried traffic on this network (see memory.h) goes first of all. A cool-down only orders:
// a path is never left out, so with a single path, or all of them cooling, everything is still
// tried. The classes keep no clock: the caller passes the times, which keeps them exact under test.
//
// Paths are named by their place in the settings ("path 2 of 3"), never by their link: a call link
// is a credential of sorts and stays out of logs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace relaypath {

using Clock = std::chrono::steady_clock;

struct Policy {
  std::chrono::milliseconds coolDown = std::chrono::minutes(5);
};

class Paths {
 public:
  // `links`: the normalised call links, in the settings' order.
  explicit Paths(std::vector<std::string> links, Policy policy = {});

  size_t size() const { return links_.size(); }
  const std::string& link(size_t path) const { return links_.at(path); }
  // "path 2 of 3" for index 1 of three.
  std::string name(size_t path) const;
  // The index of `link`, when it is one of the paths.
  std::optional<size_t> find(const std::string& link) const;

  // The path to try first while it is not cooling down (the one that last worked on this network);
  // nullopt: none.
  void prefer(std::optional<size_t> path);
  std::optional<size_t> preferred() const { return preferred_; }

  // Every path in the order to try them at `now`: the preferred one, then the others in the
  // settings' order, and last those cooling down, the one whose cool-down ends first before the rest.
  std::vector<size_t> order(Clock::time_point now) const;

  // The path failed at `now`: it cools down, unless it is the only path (there is nothing to try
  // in its place, and its next attempt should not look like a worse one).
  void noteFailed(size_t path, Clock::time_point now);
  // The path carries traffic: its cool-down is over, and it is preferred from now on.
  void noteWorked(size_t path);
  bool coolingDown(size_t path, Clock::time_point now) const;

  // Fresh settings: the new links replace the old ones; a link that stays keeps its cool-down and
  // its preference.
  void replaceLinks(std::vector<std::string> links);

 private:
  std::vector<std::string> links_;
  Policy policy_;
  std::vector<std::optional<Clock::time_point>> coolUntil_;
  std::optional<size_t> preferred_;
};

// One pass over the paths: each tried once, in the order taken when the pass began. It records why
// each one failed, for the error that ends a first connection that no path could make.
class Pass {
 public:
  // `alreadyTried`: a path that has just failed as the pass begins (the one that was running); it
  // counts as tried and is not started again in this pass.
  Pass(const Paths& paths, Clock::time_point now, std::optional<size_t> alreadyTried = std::nullopt,
       const std::string& alreadyTriedReason = "");

  // The next path to start, or nullopt when every path of the pass was tried.
  std::optional<size_t> next();
  bool over() const { return cursor_ >= order_.size(); }
  void failed(size_t path, const std::string& reason);
  size_t tried() const { return failures_.size(); }
  // "2 paths tried: path 2 of 3: <reason>; path 1 of 3: <reason>"
  std::string summary() const;

 private:
  size_t total_;
  std::vector<size_t> order_;
  size_t cursor_ = 0;
  std::vector<std::pair<size_t, std::string>> failures_;
};

}  // namespace relaypath
