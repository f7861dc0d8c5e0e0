#pragma once
// What a sign-out needs from a connect still in flight: that it sends no further "start", and
// when the "start" it already sent has been answered. The host sets a tunnel up for a while
// before the service sees it, so a "stop" sent meanwhile can overtake the start and leave a
// tunnel running under the login screen, which has no way to stop it. The sign-out closes the
// gate, waits for `pending`, and only then stops. Loop thread only.

#include <optional>

#include "runtime/future.h"

namespace brem {

struct TunnelStartGate {
  // Set once the session is ending: a connect that reaches its next "start" fails instead.
  bool closed = false;
  // The last "start" sent; completes (or breaks) when the host answers it.
  std::optional<Future<void>> pending;
};

}  // namespace brem
