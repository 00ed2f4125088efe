#pragma once
// Whether the path in use still answers, from the tunnel's byte counters read now and then. A
// blocked TURN path shows as traffic that goes out and gets nothing back: bytes sent grow and bytes
// received stand still. That is seen within seconds, long before an aged handshake would tell. An
// idle tunnel, nothing sent (or only the one keepalive WireGuard sends after the last data it
// received), is never silent however long nothing comes; and a path is judged
// only from what was sent after a reading, so a send just before a reading is not held against it.
// WireGuard's peer answers data with a keepalive within 10 s even when it has nothing to say, so
// a live path never stays silent past that for long. Pure: the caller reads the counters and passes
// the time.
#include <chrono>
#include <cstdint>
#include <optional>

#include "relaypath/relaypath.h"

namespace relaypath {

class SilenceWatch {
 public:
  explicit SilenceWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  // A new path or a new tunnel: the next reading is the first.
  void reset();
  // One reading of the counters at `now`. True when bytes went out unanswered for longer than the
  // limit: the path is dead.
  bool note(Clock::time_point now, uint64_t rxBytes, uint64_t txBytes);
  // When a reading could first find the path dead (sending is unanswered now); nullopt otherwise.
  std::optional<Clock::time_point> deadline() const;
  // Whether bytes came in between two readings since the last reset: the path carries traffic.
  bool heard() const { return heard_; }

 private:
  std::chrono::milliseconds limit_;
  std::optional<uint64_t> rx_;
  uint64_t tx_ = 0;
  uint64_t txAnswered_ = 0;  // bytes sent up to the last reading that brought something in
  std::optional<Clock::time_point> unansweredSince_;
  bool heard_ = false;
};

}  // namespace relaypath
