#pragma once
// Turning failures into the one message line of the home screen, and the test the service calls
// make on an error's display form.
//
// The synchronous functions are pure, thread-safe and never throw. `friendlyTunnelStartError`
// asks the host over the tunnel channel and never fails: a channel error only moves it on to
// its next source of text.

#include <exception>
#include <string>
#include <string_view>

#include "runtime/event_loop.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"

namespace brem {

// The three lines shown when the host refuses to start because of where the application sits.
[[nodiscard]] const std::string& installLocationMessage();
// Shown when a start failed and neither the host nor the provider gave a reason. On Linux the
// tunnel belongs to the brem-tunneld service, which only members of the brem-vpn group may use.
inline constexpr const char* kGenericTunnelStartFailure =
    "VPN tunnel couldn't start. Check that the BREM VPN tunnel service is running (sudo systemctl restart "
    "brem-tunneld) and that your account is in the brem-vpn group (sudo usermod -aG brem-vpn $USER, then log in "
    "again), then retry.";
// Shown when the tunnel was started but never came up.
inline constexpr const char* kTunnelFailedToConnect =
    "VPN connection failed. Restart the BREM VPN tunnel service (sudo systemctl restart brem-tunneld), then retry.";

// A short sentence for any failure, for the refresh of entitlement and regions. Time-outs and
// network failures are recognised by their kind; the rest by words of the display form with
// one leading "Bad state: " removed.
[[nodiscard]] std::string classifyConnectError(const std::exception_ptr& error);

// The session expired: the display form mentions " 401 ", "unauthorized", "id token has
// expired" or "token expired" (any letter case).
[[nodiscard]] bool isAuthExpiredError(const std::exception_ptr& error);
[[nodiscard]] bool isAuthExpiredErrorText(std::string_view displayForm);

// Why the host refused "start", from the error reply's message: the install-location text when
// the message names the system-extension domain, "code=2" or "/Applications"; else the
// provider's error from "statusDetailed" (left in place); else the last-error record from
// "lastError" (then cleared with "clearLastError"); else the message itself; else the generic
// text.
Task<std::string> friendlyTunnelStartError(MethodChannel tunnel, std::string errorMessage);

}  // namespace brem
