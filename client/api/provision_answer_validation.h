#pragma once
// Reading the service's provisioning answer for one connect attempt.
//
// "assignedIp", "endpoint", "serverPublicKey" and "dns" come from the network and end up in a
// configuration text that a privileged provider acts on, so each must be exactly what its
// field is — a value with a line break or anything else would become configuration of its
// own. They are checked here and the answer is refused otherwise.
//
// Pure and thread-safe. Failures are StateErrors, in this order of checks:
//   - the service substituted a region or says it used a fallback:
//     "Selected region unavailable. Requested <r> but backend resolved <s>.";
//   - "assignedIp", "endpoint" or "serverPublicKey" missing or empty:
//     "Provision response missing fields";
//   - a field that is not what it must be: "Provision response has an invalid <field>: <value>"
//     with the value quoted, control characters escaped and long values cut.

#include <string>
#include <string_view>

#include "runtime/json.h"

namespace brem {

inline constexpr std::string_view kDefaultDns = "1.1.1.1";

struct ProvisionedPeer {
  std::string requestedRegion;
  std::string resolvedRegion;
  std::string assignedIp;
  std::string endpoint;
  std::string serverPublicKey;
  std::string dns;
};

// `region` is what the client asked for; it stands in for absent region fields of the answer.
[[nodiscard]] ProvisionedPeer readProvisionAnswer(const Json& answer, const std::string& region);

// The field checks, for the answer and for tests.
// A dotted-quad IPv4 address without leading zeros ("10.7.0.2").
[[nodiscard]] bool isIpv4Address(std::string_view text);
// An IPv4 or IPv6 address in its textual form.
[[nodiscard]] bool isIpAddress(std::string_view text);
// "host:port" with an IPv4 address or a DNS host name, or "[IPv6]:port"; port 1 to 65535.
[[nodiscard]] bool isPeerEndpoint(std::string_view text);
// A 32-byte key in canonical standard base64 (44 characters ending in "=").
[[nodiscard]] bool isWireGuardKey(std::string_view text);

}  // namespace brem
