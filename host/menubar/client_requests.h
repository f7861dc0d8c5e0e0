#pragma once
// One menu-bar request to the client over the app channel, as the tray and the command line
// both send it. Main loop only.

#include <optional>
#include <string>

#include "host/app/channel_bridge.h"
#include "runtime/task.h"
#include "runtime/value.h"

namespace brem {

// The client's reply to `method`, or nothing when no client screen is attached, it answered
// with an error, or nothing listens on its side: callers fall back to what the host can do
// alone, so the three read the same. `bridge` must outlive the returned task.
Task<std::optional<Value>> invokeClient(ChannelBridge& bridge, std::string method, Value arguments);

}  // namespace brem
