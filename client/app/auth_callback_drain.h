#pragma once
// drainAuthCallbacks: the auth callbacks the host queued while no screen could take them, taken
// one at a time ("consumeAuthCallback" answers one URL, "" once the queue is empty) and handed
// to the screen shown, in the order they were queued.
//
// Bounded: at most `limit` callbacks per drain, so a host that keeps answering cannot hold a
// screen's start-up, its resume or a poll tick for ever; whatever is left waits for the next
// drain. A call that fails ends the drain quietly for the same reason: the next drain asks
// again. An error of `handle` ends it too, and reaches the caller.
//
// Loop thread only; run it in the screen's TaskScope so that it ends with the screen.

#include <functional>
#include <string>

#include "runtime/method_channel.h"
#include "runtime/task.h"

namespace brem {

inline constexpr int kAuthCallbackDrainLimit = 8;

Task<void> drainAuthCallbacks(MethodChannel& app, std::function<Task<void>(std::string url)> handle,
                              int limit = kAuthCallbackDrainLimit);

}  // namespace brem
