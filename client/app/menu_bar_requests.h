#pragma once
// The home screen's answers to the host's menu-bar requests on the app channel: one handler per
// method, looked up in a table. Free coroutines over the context (home_context.h explains their
// lifetime); while they run the screen is shown. The reply once the screen has gone is
// `notMountedReply`.
//
// Replies are accept/refuse maps: "accepted", then when refused "reason" and sometimes
// "message", in that key order. Reasons: "busy", "subscription_required", "disconnect_failed",
// "reconnect_failed", "connect_failed", "exception" (a handler failed; the failure is also the
// screen's message) and "not_mounted"; the state map may add "login_required".
//
// "menuBarConnect" without an active subscription shows the subscription prompt and answers
// when it closes; with "replyBeforePrompt" exactly true (the command line, which cannot close
// it) it answers "subscription_required" at once, with a message, and leaves the prompt open.

#include <string_view>

#include "client/app/home_context.h"
#include "runtime/method_channel.h"
#include "runtime/value.h"

namespace brem {

namespace home_text {
inline constexpr const char* kSubscriptionRequired =
    "Active subscription required. Open Manage Subscription and then retry Connect.";
inline constexpr const char* kDisconnectBeforeSwitchFailed = "Failed to disconnect before switching servers.";
inline constexpr const char* kReconnectFailed = "Failed to reconnect to selected region.";
inline constexpr const char* kConnectFailed = "Failed to connect.";
inline constexpr const char* kDisconnectFailed = "Failed to disconnect.";
}  // namespace home_text

struct MenuBarRequest {
  using Handler = Task<Value> (*)(HomeContext& home, ValueMap arguments);
  Handler handler;
  // An action answers with an accept/refuse map even when it fails; a query answers nothing.
  bool isAction;
};

// The handler of `method`, or nullptr when it is not a menu-bar request.
[[nodiscard]] const MenuBarRequest* findMenuBarRequest(std::string_view method);

// The reply to "menuBarGetState": the keys the menu bar has always read, then "blocking" (the
// kill switch holds every packet outside the tunnel), "reconnecting" (up, but not connected:
// "connected" still counts it as up), "cause" when the host gave one, and "reason" when one
// applies.
[[nodiscard]] ValueMap menuBarState(const HomeContext& home);

// The reply to a request that arrives or is still running when the screen is gone: the actions
// are refused with "not_mounted", anything else gets nothing.
[[nodiscard]] Value notMountedReply(std::string_view method);

// The app channel's call on the home screen: "authCallback" goes to the hooks (empty reply),
// the menu-bar requests to their handlers, anything else gets nothing. A failure becomes the
// screen's message and, for an action, the refusal "exception" with that message.
Task<Value> handleNativeAppCall(HomeContext& home, MethodCall call);

}  // namespace brem
