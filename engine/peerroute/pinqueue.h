#pragma once
// The batch path of route pinning: addresses pinned many at a time, from the queue that the relay
// client's lines fill (NoteFreeTurnLine) or from one call (PinIPs). A batch is one change of the
// pinned set as the record sees it, made before any of its routes exists, and one run of the route
// tool where the tool can read many adds at once.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "peerroute/peerroute.h"

namespace peerroute::detail {

// The pinned set's side, kept with the set itself in peerroute.cpp.
// The recorded gateway, captured first when there is none. An error while the pins are reject
// routes: an address added then would go via a gateway that is not there.
Result<std::string> pinGateway();
// Lists the keys as being added, with one notification for all of them; returns those that were
// neither pinned nor being added before.
std::vector<std::string> announcePins(const std::vector<std::string>& keys);
// Ends what announcePins began: a key whose add worked is pinned, another is listed no more unless
// it was pinned before. One notification when that changed what Pinned() shows.
void settlePins(const std::vector<std::string>& keys, const std::vector<Status>& results,
                const std::vector<std::string>& fresh, const std::string& gateway);
// Adds the routes of `keys` (with their fail routes) in one batch; one result per key.
std::vector<Status> addHostRoutes(const std::vector<std::string>& keys, const std::string& gateway);

// For Clear: drop what is queued, wait for a batch in flight, and refuse new addresses until
// reopened.
void closePinQueue();
void reopenPinQueue();

// For tests: the clock that the 5 s between two adds of one address is measured on (empty: the
// steady clock), and how long the worker waits for the rest of a burst of lines before it adds
// what came (a waiter in WaitQueuedPins ends that wait at once). Each returns the previous value.
using PinClock = std::function<std::chrono::steady_clock::time_point()>;
PinClock usePinClock(PinClock clock);
std::chrono::milliseconds useBurstWindow(std::chrono::milliseconds window);

}  // namespace peerroute::detail
