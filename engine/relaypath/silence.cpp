#include "relaypath/silence.h"

namespace relaypath {
namespace {

// WireGuard answers received data it has nothing to send back for with one empty packet of this
// size ten seconds later, and nothing answers that: on an idle tunnel it is the one send that is
// never answered, and says nothing about the path. Two of them (a persistent keepalive, a retry)
// are sending.
constexpr uint64_t kKeepaliveBytes = 32;

}  // namespace

void SilenceWatch::reset() {
  rx_.reset();
  tx_ = 0;
  txAnswered_ = 0;
  unansweredSince_.reset();
  heard_ = false;
}

bool SilenceWatch::note(Clock::time_point now, uint64_t rxBytes, uint64_t txBytes) {
  // Counters that went back belong to another interface: a fresh start, as after reset().
  const bool first = !rx_ || rxBytes < *rx_ || txBytes < tx_;
  const bool answered = !first && rxBytes > *rx_;
  rx_ = rxBytes;
  tx_ = txBytes;
  heard_ = heard_ || answered;
  if (first || answered) {
    txAnswered_ = txBytes;
    unansweredSince_.reset();
    return false;
  }
  // What went out unanswered adds up from the last reading that brought something in.
  const bool sending = txBytes - txAnswered_ > kKeepaliveBytes;
  if (sending && !unansweredSince_) unansweredSince_ = now;
  return unansweredSince_ && now - *unansweredSince_ > limit_;
}

std::optional<Clock::time_point> SilenceWatch::deadline() const {
  if (!unansweredSince_) return std::nullopt;
  // Strictly past the limit: a reading a moment after it.
  return *unansweredSince_ + limit_ + std::chrono::milliseconds(1);
}

}  // namespace relaypath
