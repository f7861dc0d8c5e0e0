#include "client/app/connect_error_classifier.h"

#include "client/app/tunnel_status_reader.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace brem {
namespace {

constexpr std::string_view kStatePrefix = "Bad state: ";
constexpr const char* kRegionUnavailable =
    "Selected region is unavailable right now. Please choose another region or use Auto.";

template <typename Kind>
bool isKind(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Kind&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string removeAll(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

std::string lastErrorMessage(const Value& answer) {
  const Value* message = answer.get("message");
  if (!message || message->isNull()) return "";
  if (const std::string* text = message->asString()) return text::trim(*text);
  return text::trim(message->toDebugString());
}

}  // namespace

const std::string& installLocationMessage() {
  static const std::string message =
      "BREM VPN must be in /Applications before connecting.\n\n"
      "You cannot move it from the Dock icon.\n"
      "Use Finder: open the .dmg window and drag BREM VPN.app onto the Applications shortcut, then open it from "
      "/Applications.";
  return message;
}

std::string classifyConnectError(const std::exception_ptr& error) {
  std::string display = displayFormOf(error);
  if (text::startsWith(display, kStatePrefix)) display.erase(0, kStatePrefix.size());
  const std::string message = text::trim(display);
  const std::string lower = text::toLower(message);

  if (isKind<TimeoutError>(error)) return "Provision request timed out. Please retry.";
  if (text::contains(lower, "provision failed")) {
    if (text::contains(lower, "409") || text::contains(lower, "region_unavailable") ||
        text::contains(lower, "requestedregion")) {
      return kRegionUnavailable;
    }
    return "Server provisioning failed. Please retry in a few seconds.";
  }
  if (text::contains(lower, "selected region unavailable")) return kRegionUnavailable;
  if (text::contains(lower, "connect timed out")) {
    return "VPN tunnel timed out while connecting. Try again or enable TCP mode.";
  }
  if (text::contains(lower, "failed to connect")) {
    return kTunnelFailedToConnect;
  }
  if (isKind<NetworkError>(error) || text::contains(lower, "socketexception")) {
    return "Network error while contacting BREM VPN services. Check your internet and retry.";
  }
  return message.empty() ? "VPN connection failed." : message;
}

bool isAuthExpiredErrorText(std::string_view displayForm) {
  const std::string lower = text::toLower(displayForm);
  return text::contains(lower, " 401 ") || text::contains(lower, "unauthorized") ||
         text::contains(lower, "id token has expired") || text::contains(lower, "token expired");
}

bool isAuthExpiredError(const std::exception_ptr& error) { return isAuthExpiredErrorText(displayFormOf(error)); }

Task<std::string> friendlyTunnelStartError(MethodChannel tunnel, std::string errorMessage) {
  std::string message = text::trim(errorMessage);
  if (!message.empty()) message = removeAll(message, kStatePrefix);
  const std::string lower = text::toLower(message);
  if (text::contains(lower, "zoriver.system_extension") || text::contains(lower, "code=2") ||
      text::contains(lower, "must be installed in /applications")) {
    co_return installLocationMessage();
  }

  NativeTunnelStatus reading = co_await readNativeTunnelStatus(tunnel);
  if (reading.lastError) co_return *reading.lastError;

  std::string recorded;
  try {
    Value answer = co_await tunnel.invokeMethod("lastError");
    recorded = lastErrorMessage(answer);
    // Shown once: the record is cleared so the next failure does not repeat a stale reason.
    if (!recorded.empty()) co_await tunnel.invokeMethod("clearLastError");
  } catch (const std::exception&) {
    recorded.clear();
  }
  if (!recorded.empty()) co_return recorded;
  co_return message.empty() ? std::string(kGenericTunnelStartFailure) : message;
}

}  // namespace brem
