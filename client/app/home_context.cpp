/*
 * Holds the state changes the home flows share: the busy block around a long task, the merging of
 * a tunnel reading into the view state, and the account refresh built on the busy block. Failures
 * are caught in runBusy and turned into the message line by a describe function, so callers need
 * no handling of their own. Listeners are notified by runBusy and by the signed-out refresh, while
 * applyTunnelReading leaves that to its caller.
 */
#include "client/app/home_context.h"

#include "client/api/brem_api.h"
#include "client/app/connect_error_classifier.h"
#include "client/app/provision_region.h"
#include "client/app/region_catalog.h"
#include "runtime/errors.h"

namespace brem {

namespace {

// "SocketException: Connection refused" with the prefix "SocketException: " gives "Connection
// refused"; text without the prefix comes back whole.
std::string afterPrefix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

std::string plainMessageOf(const std::exception_ptr& error) {
  try {
    // Rethrown only to choose the wording by type. The pointer must not be null, and types without
    // a handler of their own fall through to the display form below.
    std::rethrow_exception(error);
  } catch (const ChannelError& e) {
    if (e.message() && !e.message()->empty()) return *e.message();
    return "The desktop refused the request (" + e.code() + ").";
  } catch (const NetworkError& e) {
    return "Could not reach the service: " + afterPrefix(e.displayForm(), "SocketException: ");
  } catch (const TimeoutError& e) {
    return "No answer in time: " + afterPrefix(e.displayForm(), "TimeoutException: ");
  } catch (const FormatError& e) {
    return "The answer could not be read: " + afterPrefix(e.displayForm(), "FormatException: ");
  } catch (const TypeError& e) {
    return "The answer could not be read: " + afterPrefix(e.displayForm(), "TypeError: ");
  } catch (...) {
  }
  return displayFormOf(error);
}

bool HomeContext::isSignedIn() const { return auth.state().status == AuthStatus::signedIn; }

bool HomeContext::isEntitled() const { return state.entitlement && state.entitlement->canConnect(); }

std::string HomeContext::regionLabel(const std::string& regionId) const {
  return formatRegionLabel(resolveServerVisual(state.regions, regionId, regionId));
}

std::string HomeContext::resolveProvisionRegion() const {
  return brem::resolveProvisionRegion(state.selectedRegionId, state.connectedRegionId, state.regions);
}

std::string HomeContext::webBaseUrl() const {
  std::string base = settings.webBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool applyTunnelReading(HomeContext& home, const NativeTunnelStatus& reading) {
  HomeViewState& state = home.state;
  bool changed = false;
  // Writes only on a real difference, so that changed tells the caller whether a notification is
  // worthwhile.
  auto update = [&changed](auto& field, auto value) {
    if (field == value) return;
    field = std::move(value);
    changed = true;
  };
  update(state.connected, reading.isUp());
  // Connecting, reconnecting and disconnecting keep the region the tunnel was started for.
  if (reading.isDown()) update(state.connectedRegionId, std::string(kAutoRegion));
  update(state.tunnelStatusRaw, reading.statusRaw);
  update(state.blocking, reading.blocking);
  update(state.cause, reading.cause);
  if (!reading.cause) {
    // Forgetting the cause once the host stops reporting it lets the same cause be announced again
    // if it returns later.
    state.shownCause.reset();
  } else if (reading.cause != state.shownCause && !state.busy) {
    // Set only when the message is really shown. During a busy flow it stays as it was, so the
    // next reading after the flow still counts the cause as new.
    state.shownCause = reading.cause;
    update(state.message, reading.cause);
  }
  return changed;
}

Task<void> runBusy(HomeContext& home, Task<void> body, DescribeFailure describe) {
  home.state.busy = true;
  home.state.message.reset();
  home.notify();
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // Written before busy goes off, so the closing notification carries the message and the idle
  // state together.
  if (failure) home.state.message = describe(failure);
  home.state.busy = false;
  home.notify();
}

namespace {

Task<void> readAccount(HomeContext& home) {
  ApiCall<Entitlement> readEntitlement = [](BremApi api) { return api.getMyEntitlements(); };
  Entitlement entitlement = co_await home.callApi(readEntitlement);
  std::vector<Json> regions;
  try {
    ApiCall<std::vector<Json>> readRegions = [](BremApi api) { return api.listRegions(); };
    regions = co_await home.callApi(readRegions);
  } catch (const std::exception&) {
    regions.clear();  // not shown: Auto and the server list fall back to the catalogue
  }
  // Both fields are assigned only after the reads are over. If the entitlement read throws,
  // neither is touched and the screen keeps its last values.
  home.state.entitlement = std::move(entitlement);
  home.state.regions = std::move(regions);
}

}  // namespace

Task<void> refreshAccount(HomeContext& home) {
  if (!home.isSignedIn()) {
    home.state.entitlement.reset();
    home.state.regions.clear();
    home.state.busy = false;
    home.state.message.reset();
    home.notify();
    co_return;
  }
  // Uses classifyConnectError instead of the default plainMessageOf, so a failed entitlement read
  // is worded by the connect classifier.
  co_await runBusy(home, readAccount(home), classifyConnectError);
}

}  // namespace brem
