/*
 * Chooses between the two kinds of engine link each time it is called, by whether the service's
 * control socket is present then.
 */
#include "enginelink.h"

#include <memory>

#include "runner.h"
#include "servicelink.h"

namespace enginelink {

std::unique_ptr<EngineLink> choose(Listener listener, ImageProvider image) {
  const std::string socket = servicelink::socketPath();
  if (servicelink::present(socket))
    return std::make_unique<servicelink::ServiceLink>(socket, std::move(listener));
  // The lambda keeps its own copy, as listener ends with this call.
  RunningFn running = listener.running;
  return std::make_unique<runner::Runner>(
      std::move(listener.status), std::move(listener.log),
      [running] {
        if (running) running(false);
      },
      std::move(image), std::move(listener.state));
}

}  // namespace enginelink
