#include "peerroute/pinqueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/ipaddr.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "peerroute/routetool.h"

namespace peerroute {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kRepinInterval = std::chrono::seconds(5);

std::string withoutMask(const std::string& key) {
  return key.ends_with("/32") ? key.substr(0, key.size() - 3) : key;
}

// The key ("a.b.c.d/32") for an address text; nothing for an IPv6 address, which is not pinned.
Result<std::optional<std::string>> hostKey(const std::string& address) {
  std::string text = str::trim(address);
  auto addr = ipaddr::parse(text);
  if (!addr) return fail("invalid IP " + str::quote(text));
  if (!addr->is4() && !addr->is4in6()) return std::optional<std::string>();
  return std::optional<std::string>(addr->unmap().text() + "/32");
}

// Pins distinct keys as one batch: listed before any route exists, then added.
std::vector<Status> pinKeys(const std::vector<std::string>& keys) {
  auto gateway = detail::pinGateway();
  if (!gateway) return std::vector<Status>(keys.size(), fail(gateway.error()));
  auto fresh = detail::announcePins(keys);
  auto results = detail::addHostRoutes(keys, *gateway);
  detail::settlePins(keys, results, fresh, *gateway);
  return results;
}

// The addresses that the relay client's lines name, and the one worker that pins them.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> waiting;  // keys in the order they came, each once
  std::map<std::string, Clock::time_point> lastQueued;
  std::thread worker;  // started with the first address, ended by close
  bool open = true;
  uint64_t queued = 0;  // keys ever queued
  uint64_t done = 0;    // of those, tried or dropped
  int waiters = 0;
  detail::PinClock clock;
  milliseconds burst{10};  // a pause that ends a burst of lines

  std::mutex closing;  // one close at a time: each must see the worker's last batch settled

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

// Never destroyed: the engine may end while the worker runs.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

void work(Queue& q) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return !q.open || !q.waiting.empty(); });
    if (!q.open) return;
    // The client names its servers in bursts of lines: wait for the rest of one, until the queue
    // stays as it is for a moment (or at most ten moments, for a client that never pauses).
    const auto latest = Clock::now() + 10 * q.burst;
    for (uint64_t seen = 0; seen != q.queued && Clock::now() < latest;) {
      seen = q.queued;
      q.cv.wait_for(lock, q.burst, [&] { return !q.open || q.waiters > 0; });
      if (!q.open || q.waiters > 0) break;
    }
    if (!q.open) return;
    std::vector<std::string> batch = std::move(q.waiting);
    q.waiting.clear();
    lock.unlock();
    auto results = pinKeys(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!results[i]) logf("[cli] pin {}: {}", withoutMask(batch[i]), results[i].error().message());
    }
    lock.lock();
    q.done += batch.size();
    q.cv.notify_all();
  }
}

// Queues the keys that were not queued in the last interval.
void enqueue(const std::vector<std::string>& keys) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  if (!q.open) return;
  const auto now = q.now();
  bool added = false;
  for (const auto& key : keys) {
    auto [at, first] = q.lastQueued.try_emplace(key, now);
    if (!first && now - at->second < kRepinInterval) continue;
    at->second = now;
    q.waiting.push_back(key);
    ++q.queued;
    added = true;
  }
  if (!added) return;
  if (!q.worker.joinable()) q.worker = std::thread(work, std::ref(q));
  q.cv.notify_all();
}

// Marks keys pinned synchronously as just queued, so that a line naming one soon after adds
// nothing.
void noteQueued(const std::vector<std::string>& keys) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  const auto now = q.now();
  for (const auto& key : keys) q.lastQueued[key] = now;
}

}  // namespace

namespace detail {

void closePinQueue() {
  auto& q = queue();
  std::lock_guard closing(q.closing);
  std::thread worker;
  {
    std::lock_guard lock(q.mu);
    q.open = false;
    q.done += q.waiting.size();
    q.waiting.clear();
    worker = std::move(q.worker);
    q.cv.notify_all();
  }
  if (worker.joinable()) worker.join();
  std::lock_guard lock(q.mu);
  q.lastQueued.clear();
}

void reopenPinQueue() {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.open = true;
}

PinClock usePinClock(PinClock clock) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  std::swap(q.clock, clock);
  return clock;
}

milliseconds useBurstWindow(milliseconds window) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  std::swap(q.burst, window);
  return window;
}

}  // namespace detail

void NoteFreeTurnLine(std::string_view line) {
  std::vector<std::string> keys;
  for (const auto& text : detail::capturedAddresses(line)) {
    auto key = hostKey(text);
    if (!key) {
      logf("[cli] pin {}: {}", text, key.error().message());
    } else if (*key) {
      keys.push_back(**key);
    }
  }
  if (!keys.empty()) enqueue(keys);
}

bool WaitQueuedPins(milliseconds limit) {
  auto& q = queue();
  std::unique_lock lock(q.mu);
  const uint64_t target = q.queued;
  if (q.done >= target) return true;
  const auto deadline = Clock::now() + limit;
  ++q.waiters;
  q.cv.notify_all();  // the worker stops waiting for more of a burst
  bool finished = false;
  for (;;) {
    if (q.done >= target) {
      finished = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline || cancel::requested()) break;
    // A shutdown request has no way to wake this wait: look again every so often.
    q.cv.wait_until(lock, std::min(deadline, now + milliseconds(50)));
  }
  --q.waiters;
  return finished;
}

std::vector<Status> PinIPs(const std::vector<std::string>& addresses) {
  std::vector<Status> out(addresses.size());
  std::vector<std::string> keys;
  std::vector<std::optional<size_t>> keyOf(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto key = hostKey(addresses[i]);
    if (!key) {
      out[i] = fail(key.error());
      continue;
    }
    if (!*key) continue;
    auto found = std::find(keys.begin(), keys.end(), **key);
    keyOf[i] = static_cast<size_t>(found - keys.begin());
    if (found == keys.end()) keys.push_back(**key);
  }
  if (keys.empty()) return out;
  noteQueued(keys);
  auto results = pinKeys(keys);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (keyOf[i]) out[i] = results[*keyOf[i]];
  }
  return out;
}

}  // namespace peerroute
