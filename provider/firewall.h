#pragma once
// The service's own nftables table ("inet brem_vpn"): the leak guard while a tunnel is up and
// the kill switch from a start until the user stops. Nothing here touches another table: the
// table is replaced as a whole in one `nft -f -` transaction (ruleset text on standard input,
// argv only, no shell) and removed by name.
//
// Two shapes, both in output (and, for the kill switch, input) base chains:
//   leak guard (kill switch off, tunnel up): policy accept; IPv6 dropped unless it goes to
//     loopback or the tunnel, or is neighbour/router discovery on the link-local ranges; DNS
//     (tcp/udp 53 and 853) dropped unless it goes through the tunnel to one of its servers.
//   kill switch: policy drop; let through loopback, the tunnel interface, the WireGuard
//     endpoint and relay endpoint of the session, the extra endpoints the start asked for
//     (the VPN service's API, so a blocked machine can still provision a new session), DHCP
//     and neighbour/router discovery on the physical link; the same IPv6 and DNS limits.
//
// Everything that enters the text — interface names, addresses, ports — is checked or comes
// from a parsed IpAddress printed canonically, so no caller text can change the ruleset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/firewall_endpoint.h"
#include "contract/ip_prefix.h"

namespace brem::tunneld {

inline constexpr const char* kFirewallTableName = "brem_vpn";

// Linux interface names as the service accepts them: 1-15 of [A-Za-z0-9_.-], not "." or "..".
[[nodiscard]] bool isValidInterfaceName(std::string_view name);

struct FirewallPlan {
  std::uint32_t owner = 0;  // the uid whose start asked for it; not part of the rules
  bool killSwitch = false;
  std::string tunnelInterface;
  std::vector<IpAddress> dnsServers;       // the tunnel's; empty: DNS only through the tunnel
  std::vector<FirewallEndpoint> endpoints;  // WireGuard and relay endpoints of the session
  std::vector<FirewallEndpoint> allowed;    // extra endpoints (the service's API)

  friend bool operator==(const FirewallPlan&, const FirewallPlan&) = default;
};

// The `nft -f` text that replaces our table with `plan`. Throws std::invalid_argument for an
// interface name that cannot be used.
[[nodiscard]] std::string firewallRuleset(const FirewallPlan& plan);
// The text that removes our table, whether or not it exists.
[[nodiscard]] std::string firewallRemovalRuleset();

// Plans as JSON text for the service's state (the kill-switch wish across restarts).
[[nodiscard]] std::string firewallPlanJson(const FirewallPlan& plan);
// Nothing when the text is not a plan this service wrote (any field failing its check).
[[nodiscard]] std::optional<FirewallPlan> parseFirewallPlanJson(std::string_view text);

// Applies rulesets with the nft program; throws std::runtime_error quoting nft's output.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual void apply(const FirewallPlan& plan) = 0;
  virtual void remove() = 0;
};

class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(std::string program = "nft") : program_(std::move(program)) {}
  void apply(const FirewallPlan& plan) override;
  void remove() override;

 private:
  std::string program_;
};

}  // namespace brem::tunneld
