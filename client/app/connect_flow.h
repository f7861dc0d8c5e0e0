#pragma once
// The connect flow: provision a peer, start the tunnel and wait for it, with the recovery
// steps in their fixed order, and the disconnect flow.
//
// `runConnectFlow` is a free coroutine over a snapshot of the settings: it borrows only what
// lives for the process (loop, session, HTTP client, the channel's messenger), so it is safe
// whatever happens to the screen, and it returns what happened instead of changing any state.
// `connectWireGuard` and `disconnectWireGuard` are the screen's flows: they run inside the
// busy block (runBusy) and apply the outcome to the context.
//
// Order of tries after provisioning:
//   1. the configured transport (12 s);
//   2. the host refused "start": stop, reset the profile, pause, try again (configured
//      transport; in UDP mode TCP after it); if that fails, the host's reason in words
//      (friendlyTunnelStartError) and no TCP attempt;
//   3. the tunnel timed out (ConnectTimeoutError): the same profile-reset retry; in TCP mode
//      its failure is final;
//   4. any other wait failure, or a timed-out retry in UDP mode: stop, then TCP (18 s).

#include <optional>
#include <string>
#include <vector>

#include "client/app/home_context.h"
#include "runtime/json.h"

namespace brem {

inline constexpr Duration kProfileResetPause = std::chrono::milliseconds(350);

// What a connect attempt is made with; taken when the attempt begins, so every try agrees.
struct ConnectRequest {
  EventLoop& loop;
  AuthController& auth;
  HttpClient& http;
  MethodChannel tunnel;
  std::string apiBaseUrl;
  std::string pqHkdfSalt;
  // The region to provision ("Auto" already resolved) and the list its label comes from.
  std::string region;
  std::vector<Json> regions;
  bool pqEnabled = false;
  bool tcpMode = false;
  bool killSwitchEnabled = true;
  bool autoConnectEnabled = false;
  // Every "start" of the attempt goes through it (tunnel_start_gate.h); none when absent.
  std::shared_ptr<TunnelStartGate> starts;
};

struct ConnectOutcome {
  // The region the tunnel runs for; nothing when it did not come up.
  std::optional<std::string> connectedRegion;
  // The screen's new message; nothing leaves it cleared.
  std::optional<std::string> message;
};

// Never fails: every failure is in the outcome's message, in its display form.
Task<ConnectOutcome> runConnectFlow(ConnectRequest request);

namespace home_text {
inline constexpr const char* kStillBlocked =
    "Still blocked by the kill switch: the VPN service did not lift the block. Try Unblock again.";
}  // namespace home_text

// The screen's connect: busy while it runs, then the outcome applied and the tunnel read once
// more, so the state names the status the tunnel came up in (connected or reconnecting).
Task<void> connectWireGuard(HomeContext& home);

// The screen's disconnect, which is also its Unblock: "stop" (the host's stop also lifts the kill
// switch's block, whether or not a tunnel runs), then up to 8 s for the tunnel to read down and
// unblocked. Afterwards the screen reads disconnected even if the tunnel still reads up (the next
// sync corrects it); a block still held is said in the message. A refused "stop" becomes the
// message and leaves the state as it was. True when the host took the "stop" and the tunnel then
// read down and unblocked.
Task<bool> disconnectWireGuard(HomeContext& home);

// "stop" (its failure ignored), then up to 8 s for the tunnel to read down and unblocked.
Task<void> stopAndWaitQuietly(EventLoop& loop, MethodChannel tunnel);

}  // namespace brem
