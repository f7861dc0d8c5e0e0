#pragma once
// DetailedStatus: the tunnel's detailed status record, as the tunnel channel sends it to the
// client ("statusDetailed"). The channel handler may add "lastError" to the map.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/value.h"

namespace brem {

struct DetailedStatus {
  // The preferred own profile's connection status; 0 without a profile.
  std::int64_t statusRaw = 0;
  // The provider answered the runtime-configuration message with non-blank text (only asked
  // while connecting, connected or reasserting).
  bool runtimeConfigPresent = false;
  // From the preflight snapshot taken when the request began.
  std::string packagingMode;
  std::string entitlementMode;
  std::optional<std::string> preflightError;
  // The firewall holds every packet outside the tunnel (the kill switch's block while no
  // tunnel carries traffic: after an error, or kept after the service restarted).
  bool blocking = false;
  // Why the connection is not what was asked for: the service's error, or why the service
  // cannot be reached. Nothing while all is well.
  std::optional<std::string> cause;

  // {"statusRaw", "runtimeConfigPresent", "packagingMode", "entitlementMode", "preflightError",
  // "blocking", "cause"} in this order; "preflightError" and "cause" are an explicit null when
  // there is none.
  [[nodiscard]] ValueMap toValue() const {
    return ValueMap{
        {"statusRaw", Value(statusRaw)},
        {"runtimeConfigPresent", Value(runtimeConfigPresent)},
        {"packagingMode", Value(packagingMode)},
        {"entitlementMode", Value(entitlementMode)},
        {"preflightError", preflightError ? Value(*preflightError) : Value()},
        {"blocking", Value(blocking)},
        {"cause", cause ? Value(*cause) : Value()},
    };
  }
};

}  // namespace brem
