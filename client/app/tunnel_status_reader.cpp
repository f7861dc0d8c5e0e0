#include "client/app/tunnel_status_reader.h"

#include <exception>

#include "runtime/errors.h"
#include "runtime/text.h"

namespace brem {
namespace {

// The text form of a channel value: a text itself, scalars in decimal or "true"/"false",
// anything else its debugging form. Null reads as absent.
std::optional<std::string> textForm(const Value& value) {
  if (value.isNull()) return std::nullopt;
  if (const std::string* text = value.asString()) return *text;
  if (const bool* flag = value.asBool()) return std::string(*flag ? "true" : "false");
  if (const std::int64_t* number = value.asInt()) return std::to_string(*number);
  return value.toDebugString();
}

std::optional<std::string> trimmedText(const ValueMap& map, const char* key) {
  const Value* value = map.find(key);
  if (!value) return std::nullopt;
  std::optional<std::string> text = textForm(*value);
  if (!text) return std::nullopt;
  std::string trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Task<NativeTunnelStatus> readFromStatusFallback(MethodChannel tunnel) {
  Value status = co_await tunnel.invokeMethod("status");
  NativeTunnelStatus reading;
  if (!status.isNull()) {
    const std::int64_t* raw = status.asInt();
    if (!raw) throw TypeError("tunnel status is not an integer");
    reading.statusRaw = *raw;
  }
  // Only a connecting tunnel is asked whether the provider already holds a configuration.
  if (reading.statusRaw == 2) {
    Value config = co_await tunnel.invokeMethod("runtimeConfig");
    const std::string* text = config.asString();
    reading.runtimeConfigPresent = text && !text::trim(*text).empty();
  }
  co_return reading;
}

std::string timeoutMessage(const NativeTunnelStatus& last) {
  std::string message = "VPN connect timed out (status=" + std::to_string(last.statusRaw) +
                        ", runtime=" + (last.runtimeConfigPresent ? "true" : "false") + ").";
  if (last.lastError) message += " " + *last.lastError;
  return message;
}

std::string preflightMessage(const NativeTunnelStatus& reading) {
  std::string details;
  if (reading.packagingMode) details = "packaging=" + *reading.packagingMode;
  if (reading.entitlementMode) {
    if (!details.empty()) details += ", ";
    details += "entitlement=" + *reading.entitlementMode;
  }
  return *reading.preflightError + (details.empty() ? "" : " (" + details + ")");
}

}  // namespace

std::optional<NativeTunnelStatus> parseDetailedStatus(const Value& answer) {
  const ValueMap* map = answer.asMap();
  if (!map) return std::nullopt;
  NativeTunnelStatus reading;
  if (const Value* raw = map->find("statusRaw"); raw && !raw->isNull()) {
    if (!raw->isInt()) return std::nullopt;
    reading.statusRaw = *raw->asInt();
  }
  if (const Value* present = map->find("runtimeConfigPresent"); present && !present->isNull()) {
    if (!present->isBool()) return std::nullopt;
    reading.runtimeConfigPresent = *present->asBool();
  }
  if (const Value* blocking = map->find("blocking"); blocking && !blocking->isNull()) {
    if (!blocking->isBool()) return std::nullopt;
    reading.blocking = *blocking->asBool();
  }
  if (const Value* cause = map->find("cause"); cause && !cause->isNull()) {
    if (!cause->isString()) return std::nullopt;
    reading.cause = trimmedText(*map, "cause");
  }
  reading.lastError = trimmedText(*map, "lastError");
  reading.preflightError = trimmedText(*map, "preflightError");
  reading.packagingMode = trimmedText(*map, "packagingMode");
  reading.entitlementMode = trimmedText(*map, "entitlementMode");
  return reading;
}

Task<NativeTunnelStatus> readNativeTunnelStatus(MethodChannel tunnel) {
  std::optional<NativeTunnelStatus> detailed;
  try {
    Value answer = co_await tunnel.invokeMethod("statusDetailed");
    detailed = parseDetailedStatus(answer);
  } catch (const std::exception&) {
    // An older host without "statusDetailed", or a failing one: fall back below.
  }
  if (detailed) co_return *detailed;
  try {
    co_return co_await readFromStatusFallback(tunnel);
  } catch (const std::exception&) {
  }
  co_return NativeTunnelStatus{};
}

Task<void> waitForTunnelConnected(EventLoop& loop, MethodChannel tunnel, Duration timeout) {
  const TimePoint deadline = loop.now() + timeout;
  NativeTunnelStatus last;
  bool seenActivity = false;
  while (true) {
    if (loop.now() >= deadline) throw ConnectTimeoutError(timeoutMessage(last));
    last = co_await readNativeTunnelStatus(tunnel);
    if (last.preflightError) throw StateError(preflightMessage(last));
    if (last.isUp()) co_return;
    if (last.statusRaw == 2 || last.statusRaw == 5) seenActivity = true;
    // A tunnel that was seen trying and fell back down has failed; a down reading before any
    // activity only means the start has not reached the provider yet.
    if (seenActivity && last.isDown()) throw StateError(last.lastError.value_or("VPN failed to connect."));
    co_await sleepFor(loop, kTunnelWaitPollInterval);
  }
}

Task<NativeTunnelStatus> waitForTunnelDisconnected(EventLoop& loop, MethodChannel tunnel) {
  const TimePoint deadline = loop.now() + kDisconnectWait;
  NativeTunnelStatus reading;
  while (loop.now() < deadline) {
    reading = co_await readNativeTunnelStatus(tunnel);
    if (reading.isStopped()) break;
    co_await sleepFor(loop, kTunnelWaitPollInterval);
  }
  co_return reading;
}

Task<bool> verifyNativeTunnelConnected(EventLoop& loop, MethodChannel tunnel) {
  try {
    co_await waitForTunnelConnected(loop, tunnel, kLongConnectWait);
  } catch (const std::exception&) {
    co_return false;
  }
  NativeTunnelStatus reading = co_await readNativeTunnelStatus(tunnel);
  co_return reading.isUp();
}

Task<bool> verifyNativeTunnelDisconnected(EventLoop& loop, MethodChannel tunnel) {
  co_await waitForTunnelDisconnected(loop, tunnel);
  NativeTunnelStatus reading = co_await readNativeTunnelStatus(tunnel);
  co_return reading.isStopped();
}

}  // namespace brem
