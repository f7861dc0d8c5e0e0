#include "client/app/menu_bar_requests.h"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/app/account_actions.h"
#include "client/app/connect_flow.h"
#include "client/app/home_settings.h"
#include "client/app/tunnel_status_reader.h"
#include "runtime/errors.h"

namespace brem {
namespace {

// Arguments that are not a map count as an empty map.
ValueMap argumentMap(const Value& arguments) {
  const ValueMap* map = arguments.asMap();
  return map ? *map : ValueMap{};
}

bool isExactlyTrue(const ValueMap& map, const char* key) {
  const Value* value = map.find(key);
  return value && value->asBool() && *value->asBool();
}

std::string regionArgument(const ValueMap& map) {
  const Value* value = map.find("regionId");
  if (!value || value->isNull()) return kAutoRegion;
  if (const std::string* text = value->asString()) return *text;
  return value->toDebugString();
}

Value accepted() { return boolArgument("accepted", true); }

Value refused(const std::string& reason, std::optional<std::string> message = std::nullopt) {
  ValueMap answer{{"accepted", Value(false)}, {"reason", Value(reason)}};
  if (message) answer.set("message", Value(std::move(*message)));
  return Value(std::move(answer));
}

void markDown(HomeContext& home) {
  home.state.connected = false;
  home.state.connectedRegionId = kAutoRegion;
}

Task<Value> selectRegion(HomeContext& home, ValueMap arguments) {
  if (home.state.busy) co_return refused("busy");
  home.state.selectedRegionId = regionArgument(arguments);
  rememberSelectedRegion(home);
  home.notify();
  if (!isExactlyTrue(arguments, "reconnectIfConnected") || !home.state.connected) co_return accepted();

  co_await disconnectWireGuard(home);
  // Awaited into locals, never inside a condition: GCC 12 miscompiles a co_await there.
  const bool down = co_await verifyNativeTunnelDisconnected(home.loop, home.tunnel);
  if (!down) {
    markDown(home);
    if (!home.state.message) home.state.message = home_text::kDisconnectBeforeSwitchFailed;
    home.notify();
    co_return refused("disconnect_failed", *home.state.message);
  }

  co_await connectWireGuard(home);
  const bool up = co_await verifyNativeTunnelConnected(home.loop, home.tunnel);
  if (up) co_return accepted();
  markDown(home);
  home.notify();
  co_return refused("reconnect_failed", home.state.message.value_or(home_text::kReconnectFailed));
}

Task<Value> connect(HomeContext& home, ValueMap arguments) {
  if (home.state.busy) co_return refused("busy");
  home.state.selectedRegionId = regionArgument(arguments);
  rememberSelectedRegion(home);
  home.notify();

  if (isExactlyTrue(arguments, "forceRefresh") || !home.state.entitlement || home.state.regions.empty()) {
    co_await refreshAccount(home);
  }
  if (!home.isEntitled()) {
    if (isExactlyTrue(arguments, "fromMenuBar")) {
      home.state.message = home_text::kSubscriptionRequired;
      home.notify();
    }
    if (isExactlyTrue(arguments, "replyBeforePrompt") && home.runDetached) {
      // A terminal cannot close the window's prompt: it hears the refusal now, the window
      // still offers the prompt.
      home.runDetached(promptSubscribeRequired(home));
      co_return refused("subscription_required", home_text::kSubscriptionRequired);
    }
    // The reply waits for the user to close the prompt.
    co_await promptSubscribeRequired(home);
    co_return refused("subscription_required");
  }
  if (home.state.connected) co_await disconnectWireGuard(home);
  co_await connectWireGuard(home);
  const bool up = co_await verifyNativeTunnelConnected(home.loop, home.tunnel);
  if (up) co_return accepted();
  markDown(home);
  home.notify();
  co_return refused("connect_failed", home.state.message.value_or(home_text::kConnectFailed));
}

Task<Value> disconnect(HomeContext& home, ValueMap) {
  if (home.state.busy) co_return refused("busy");
  // Asked of the host also when this screen believes nothing is up: a tunnel that failed may
  // still hold the kill switch's block, and only the stop lifts it. Accepted once the tunnel
  // reads down and unblocked, not merely because the stop was sent.
  const bool stopped = co_await disconnectWireGuard(home);
  if (stopped) co_return accepted();
  co_return refused("disconnect_failed", home.state.message.value_or(home_text::kDisconnectFailed));
}

Task<Value> setPq(HomeContext& home, ValueMap arguments) {
  const bool enabled = isExactlyTrue(arguments, "enabled");
  // The new setting applies to the next connect.
  if (home.state.connected) co_await disconnectWireGuard(home);
  co_await setPqEnabled(home, enabled);
  co_return accepted();
}

Task<Value> getState(HomeContext& home, ValueMap) { co_return Value(menuBarState(home)); }

// Each handler is wrapped in a plain function: GCC 12 resolves the address of a coroutine taken
// in a constant expression to its resume body instead of its entry, which traps when called.
#define BREM_MENU_BAR_HANDLER(coroutine) \
  [](HomeContext& home, ValueMap arguments) { return coroutine(home, std::move(arguments)); }

constexpr std::array<std::pair<std::string_view, MenuBarRequest>, 5> kRequests{{
    {"menuBarSelectRegion", {BREM_MENU_BAR_HANDLER(selectRegion), true}},
    {"menuBarConnect", {BREM_MENU_BAR_HANDLER(connect), true}},
    {"menuBarDisconnect", {BREM_MENU_BAR_HANDLER(disconnect), true}},
    {"menuBarSetPqEnabled", {BREM_MENU_BAR_HANDLER(setPq), true}},
    {"menuBarGetState", {BREM_MENU_BAR_HANDLER(getState), false}},
}};

#undef BREM_MENU_BAR_HANDLER

}  // namespace

const MenuBarRequest* findMenuBarRequest(std::string_view method) {
  for (const auto& [name, request] : kRequests) {
    if (name == method) return &request;
  }
  return nullptr;
}

ValueMap menuBarState(const HomeContext& home) {
  const HomeViewState& state = home.state;
  const bool signedIn = home.isSignedIn();
  const bool entitled = home.isEntitled();
  const std::string selectedLabel = home.regionLabel(state.selectedRegionId);
  ValueMap map{
      {"screen", Value("home")},
      {"connected", Value(state.connected)},
      {"busy", Value(state.busy)},
      {"regionId", Value(state.selectedRegionId)},
      {"regionLabel", Value(selectedLabel)},
      {"selectedRegionId", Value(state.selectedRegionId)},
      {"selectedRegionLabel", Value(selectedLabel)},
      {"connectedRegionId", Value(state.connectedRegionId)},
      {"connectedRegionLabel", Value(home.regionLabel(state.connectedRegionId))},
      {"pqEnabled", Value(state.pqEnabled)},
      {"canConnect", Value(!state.busy && !state.connected && signedIn && entitled)},
      {"canDisconnect", Value(!state.busy && state.connected)},
      // Raw, as the host reports it: "blocked" is this while not "connected".
      {"blocking", Value(state.blocking)},
      {"reconnecting", Value(state.connected && state.tunnelStatusRaw != 3)},
  };
  if (state.cause) map.set("cause", Value(*state.cause));
  if (!signedIn) {
    map.set("reason", Value("login_required"));
  } else if (!entitled) {
    map.set("reason", Value("subscription_required"));
  } else if (state.busy) {
    map.set("reason", Value("busy"));
  }
  return map;
}

Value notMountedReply(std::string_view method) {
  const MenuBarRequest* request = findMenuBarRequest(method);
  if (request && request->isAction) return refused("not_mounted");
  return Value();
}

Task<Value> handleNativeAppCall(HomeContext& home, MethodCall call) {
  const MenuBarRequest* request = findMenuBarRequest(call.method);
  std::exception_ptr failure;
  Value reply;
  try {
    if (call.method == "authCallback") {
      if (home.hooks.handlePushedCallback) co_await home.hooks.handlePushedCallback(std::move(call.arguments));
    } else if (request) {
      reply = co_await request->handler(home, argumentMap(call.arguments));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return reply;
  const std::string display = plainMessageOf(failure);
  home.state.message = display;
  home.notify();
  if (request && request->isAction) co_return refused("exception", display);
  co_return Value();
}

}  // namespace brem
