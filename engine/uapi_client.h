#pragma once
// The userspace WireGuard engine (wireguard-go) as both the tunnel service and the local
// service drive it: started with `-f <interface>`, it opens `<directory>/<interface>.sock` once
// its interface exists and then takes UAPI requests ("set=1…", "get=1") there, one per
// connection, each answered by lines ending in "errno=N" and an empty line.
//
// Requests carry private and pre-shared keys, so no message here ever quotes one.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace brem::engine {

// One request; the answer's lines before its errno line. Throws std::runtime_error when the
// socket cannot be reached, the engine gives no answer within 5 s, or it refuses (errno != 0).
std::string uapiExchange(const std::string& socketPath, const std::string& request);

// Waits until the engine `pid` (a child of this process) has opened `socketPath`. Throws when
// the engine exits first (it is reaped then) or `timeout` passes.
void waitForUapiSocket(pid_t pid, const std::string& socketPath, std::chrono::milliseconds timeout);

}  // namespace brem::engine
