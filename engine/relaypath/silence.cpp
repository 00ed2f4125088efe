#include "relaypath/silence.h"

namespace relaypath {

void SilenceWatch::reset() {
  rx_.reset();
  tx_ = 0;
  unansweredSince_.reset();
  heard_ = false;
}

bool SilenceWatch::note(Clock::time_point now, uint64_t rxBytes, uint64_t txBytes) {
  // Counters that went back belong to another interface: a fresh start, as after reset().
  const bool first = !rx_ || rxBytes < *rx_ || txBytes < tx_;
  const bool answered = !first && rxBytes > *rx_;
  const bool sent = !first && txBytes > tx_;
  rx_ = rxBytes;
  tx_ = txBytes;
  heard_ = heard_ || answered;
  if (first || answered) {
    unansweredSince_.reset();
    return false;
  }
  if (sent && !unansweredSince_) unansweredSince_ = now;
  return unansweredSince_ && now - *unansweredSince_ > limit_;
}

std::optional<Clock::time_point> SilenceWatch::deadline() const {
  if (!unansweredSince_) return std::nullopt;
  // Strictly past the limit: a reading a moment after it.
  return *unansweredSince_ + limit_ + std::chrono::milliseconds(1);
}

}  // namespace relaypath
