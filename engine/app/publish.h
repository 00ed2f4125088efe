#pragma once
// The connection's state, published as data for whoever runs the engine (the service, the panel):
// each state the run enters, and each refresh of the connected details, is one line
// conn::encode(state) on the descriptor given with -state-fd, and nowhere else. Log text, the relay
// client's output included, goes to standard output only, so no line of it can ever pass for a
// state. Without a descriptor nothing is published and the run is as a terminal user knows it.
#include <string>

#include "base/connstate.h"
#include "base/error.h"

namespace app {

// Takes the -state-fd value: a whole number of at least 3 naming an open descriptor, which is made
// close-on-exec so that no program the run starts can write to it.
Status publishStatesTo(const std::string& flagValue);

// Writes `state` as one line, unless it is the very state published last. Safe from any thread; a
// reader that went away ends the publishing (said once in the log), never the run.
void publish(const conn::State& state);

}  // namespace app
