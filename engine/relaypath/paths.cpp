/*
 * Ranks the relay paths by their recent outcomes and walks that ranking once per pass. Outcomes
 * reported to Paths set or clear a path's cool-down, and order() turns those and the preference
 * into a list. A Pass copies that list when built, so later outcomes do not reorder a pass under
 * way. Indexes hold only until replaceLinks(), which may renumber the paths.
 */
#include <algorithm>

#include "base/strings.h"
#include "relaypath/relaypath.h"

namespace relaypath {

// coolUntil_ is sized from links_, since the move empties the parameter; this needs links_
// declared before coolUntil_.
Paths::Paths(std::vector<std::string> links, Policy policy)
    : links_(std::move(links)), policy_(policy), coolUntil_(links_.size()) {}

std::string Paths::name(size_t path) const {
  return "path " + std::to_string(path + 1) + " of " + std::to_string(links_.size());
}

std::optional<size_t> Paths::find(const std::string& link) const {
  auto at = std::find(links_.begin(), links_.end(), link);
  if (at == links_.end()) return std::nullopt;
  return static_cast<size_t>(at - links_.begin());
}

void Paths::prefer(std::optional<size_t> path) {
  preferred_ = path && *path < links_.size() ? path : std::nullopt;
}

bool Paths::coolingDown(size_t path, Clock::time_point now) const {
  return path < coolUntil_.size() && coolUntil_[path] && now < *coolUntil_[path];
}

std::vector<size_t> Paths::order(Clock::time_point now) const {
  std::vector<size_t> ready;
  std::vector<size_t> cooling;
  auto place = [&](size_t path) { (coolingDown(path, now) ? cooling : ready).push_back(path); };
  if (preferred_) place(*preferred_);
  for (size_t path = 0; path < links_.size(); ++path) {
    // An unset preference equals no index, so every path is placed here.
    if (path != preferred_) place(path);
  }
  // Stable: paths whose cool-downs end together keep the settings' order.
  std::stable_sort(cooling.begin(), cooling.end(),
                   [&](size_t a, size_t b) { return *coolUntil_[a] < *coolUntil_[b]; });
  ready.insert(ready.end(), cooling.begin(), cooling.end());
  return ready;
}

void Paths::noteFailed(size_t path, Clock::time_point now) {
  if (path >= links_.size() || links_.size() < 2) return;
  // The preference stays, so a preferred path leads again once its cool-down ends.
  coolUntil_[path] = now + policy_.coolDown;
}

void Paths::noteWorked(size_t path) {
  if (path >= links_.size()) return;
  coolUntil_[path].reset();
  preferred_ = path;
}

void Paths::replaceLinks(std::vector<std::string> links) {
  std::vector<std::optional<Clock::time_point>> coolUntil(links.size());
  std::optional<size_t> preferred;
  for (size_t i = 0; i < links.size(); ++i) {
    // find() searches the old links_, so the members are replaced only after the loop. With A, B
    // and B preferred, new links B, C give B index 0 with its cool-down and preference; C gets
    // neither.
    if (auto old = find(links[i])) {
      coolUntil[i] = coolUntil_[*old];
      if (old == preferred_) preferred = i;
    }
  }
  links_ = std::move(links);
  coolUntil_ = std::move(coolUntil);
  preferred_ = preferred;
}

Pass::Pass(const Paths& paths, Clock::time_point now, std::optional<size_t> alreadyTried,
           const std::string& alreadyTriedReason)
    : total_(paths.size()), order_(paths.order(now)) {
  if (alreadyTried && *alreadyTried < total_) {
    std::erase(order_, *alreadyTried);
    failures_.emplace_back(*alreadyTried, alreadyTriedReason);
  }
}

std::optional<size_t> Pass::next() {
  if (over()) return std::nullopt;
  // The cursor moves on handing out, so a path is not offered twice even if failed() is never
  // called for it.
  return order_[cursor_++];
}

void Pass::failed(size_t path, const std::string& reason) {
  failures_.emplace_back(path, reason);
}

std::string Pass::summary() const {
  std::vector<std::string> parts;
  for (const auto& [path, reason] : failures_) {
    parts.push_back("path " + std::to_string(path + 1) + " of " + std::to_string(total_) + ": " + reason);
  }
  const size_t n = failures_.size();
  return std::to_string(n) + (n == 1 ? " path" : " paths") + " tried: " + str::join(parts, "; ");
}

}  // namespace relaypath
