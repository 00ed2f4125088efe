#pragma once
// A returning user's relay client, started while sign-in runs. Signing in, the key's download and
// the relay settings take several round trips to the panel, and the relay client needs about as
// long to get ready; nothing those bring changes the client as long as the relay settings, the
// release and the resolvers stay what they were. So when the last run left the relay settings of
// its service and a verified client, that client starts first (its host routes pinned before it, as
// always), on the path that worked last on this network. The run keeps it when what it settles is
// the same, and otherwise stops it, clears its routes and starts the right one.
#include <optional>

#include "app/launch.h"
#include "app/prepare.h"

namespace app {

// What the last run left for this one to start ahead of sign-in; nothing when it left too little,
// when the run asks for another user, key or client, or when a check the run makes before it
// changes anything would fail.
std::optional<RelayStart> startAheadOfSignIn(const RunContext& context);

// Starts that client on `launch` when there is one.
void startRelayAhead(const RunContext& context, RelayLaunch& launch);

}  // namespace app
