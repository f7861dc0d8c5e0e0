#pragma once
// HomeContext: what every part of the home logic shares — the borrowed services, the two
// channels, the screen's state and its listeners — plus the helpers they all use.
//
// The HomeController owns one and hands it by reference to the free coroutines of
// connect_flow.h, home_settings.h, account_actions.h and menu_bar_requests.h. Those coroutines
// do not check that the context still exists: the controller runs every one of them in its
// TaskScope, which ends them at their next resumption once the controller (and with it the
// context) is gone. Loop thread only.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/app/api_session.h"
#include "client/app/home_dialogs.h"
#include "client/app/home_view_state.h"
#include "client/app/tunnel_start_gate.h"
#include "client/app/tunnel_status_reader.h"
#include "client/app/url_launcher.h"
#include "client/auth/auth_controller.h"
#include "runtime/build_settings.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/key_value_store.h"
#include "runtime/listener_list.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"
#include "runtime/value.h"

namespace brem {

inline constexpr const char* kAutoRegion = "Auto";

// The auth-callback work of the home screen (browser sign-in), provided by its owner. Each may
// be empty: pushed callbacks are then answered with nothing and nothing is drained.
struct HomeAuthCallbackHooks {
  // Handles the argument of a pushed "authCallback"; the reply waits for it.
  std::function<Task<void>(Value argument)> handlePushedCallback;
  // Drains the host's queue ("consumeAuthCallback") and handles each URL.
  std::function<Task<void>()> consumePendingCallbacks;
  // Forgets a browser sign-in that is still awaited (on sign-out).
  std::function<void()> clearPendingPortalSignIn;
};

struct HomeContext {
  EventLoop& loop;
  // Lives for the process; its settings store holds the client preferences.
  AuthController& auth;
  HttpClient& http;
  BuildSettings settings;
  HomeDialogs& dialogs;
  UrlLauncher& urls;
  HomeAuthCallbackHooks hooks;
  MethodChannel tunnel;
  MethodChannel app;
  std::shared_ptr<KeyValueStore> store;
  HomeViewState state;
  ListenerList listeners;
  // Shared with the connect flows this screen starts, which may outlive it.
  std::shared_ptr<TunnelStartGate> starts = std::make_shared<TunnelStartGate>();
  // Starts work that belongs to the screen but that no caller waits for (the controller's scope
  // ends it with the screen). Empty before the controller starts: the work then runs in place.
  std::function<void(Task<void>)> runDetached;

  void notify() const { listeners.notify(); }

  [[nodiscard]] bool isSignedIn() const;
  [[nodiscard]] bool isEntitled() const;
  [[nodiscard]] std::string regionLabel(const std::string& regionId) const;
  [[nodiscard]] std::string resolveProvisionRegion() const;
  // The web base URL without trailing slashes.
  [[nodiscard]] std::string webBaseUrl() const;

  // One service call with a fresh token (api_session.h).
  template <typename T>
  [[nodiscard]] Task<T> callApi(ApiCall<T> call) const {
    return withApi<T>(auth, http, settings.apiBaseUrl, std::move(call));
  }
};

// How a failure becomes the screen's message line.
using DescribeFailure = std::string (*)(const std::exception_ptr&);

// A failure in words for the window: a host's refusal by its own message (by its code when it
// gave none), a network, time-out or format failure by what went wrong, without the exception
// kind's name in front; anything else by its display form.
[[nodiscard]] std::string plainMessageOf(const std::exception_ptr& error);

// What the window says when the desktop would not open a web page.
inline constexpr const char* kCouldNotOpenBrowser =
    "Could not open the browser: the desktop's web opener could not be started.";

// The busy block every long flow shares: `busy` on and the message cleared (one notification),
// then `body`; a failure of `body` becomes the message through `describe`; then `busy` off
// (one notification). Never fails to its caller.
Task<void> runBusy(HomeContext& home, Task<void> body, DescribeFailure describe = plainMessageOf);

// Takes a reading of the host's tunnel into the state: `connected` is whether it is up, the
// connected region goes back to Auto once it is down, and status, block and cause are kept as
// read. A cause not shown yet becomes the message line, once: not while a flow runs (the flow's
// own outcome is the message then; the cause waits for the next reading after it), and not again
// every second while the host keeps reporting it. Does not notify; true when anything changed.
bool applyTunnelReading(HomeContext& home, const NativeTunnelStatus& reading);

// Refreshes entitlement and regions (busy while it reads). Signed out: clears both, reads
// nothing. A failed entitlement read keeps the last one and shows the classified failure; a
// failed region read clears the list without a message.
Task<void> refreshAccount(HomeContext& home);

}  // namespace brem
