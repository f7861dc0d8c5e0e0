/*
 * Turns a firewall plan into nftables text, feeds that text to the nft program, and converts plans
 * to and from JSON. The ruleset is one ordered list of output rules, plus an input chain when the
 * kill switch is on; an accept or drop ends the walk through its chain, so the order of the lines
 * decides what wins. Reading JSON back is all or nothing: a field that is missing or fails its
 * check rejects the whole plan.
 */
#include "provider/firewall.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/process.h"

namespace brem::tunneld {

namespace {

constexpr const char* kDnsPorts = "{ 53, 853 }";
constexpr const char* kDnsProtocols = "{ tcp, udp }";
// Outgoing neighbour and router discovery (and the listener reports a link needs for it).
constexpr const char* kDiscoveryOut =
    "{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report }";
constexpr const char* kDiscoveryIn = "{ nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect }";

const char* protocolName(FirewallEndpoint::Protocol protocol) {
  return protocol == FirewallEndpoint::Protocol::tcp ? "tcp" : "udp";
}

// Quoted for the ruleset; the name was checked, so the quotes cannot be broken out of.
std::string quoted(const std::string& interfaceName) {
  if (!isValidInterfaceName(interfaceName)) throw std::invalid_argument("Interface name refused: " + interfaceName);
  return "\"" + interfaceName + "\"";
}

std::string addressMatch(const IpAddress& address) {
  return std::string(address.isV4() ? "ip" : "ip6") + " daddr " + address.text();
}

std::string endpointRule(const FirewallEndpoint& endpoint) {
  const char* protocol = protocolName(endpoint.protocol);
  return addressMatch(endpoint.address) + " " + protocol + " dport " + std::to_string(endpoint.port) + " accept";
}

std::string addressSet(const std::vector<IpAddress>& addresses, bool v4) {
  std::string text;
  for (const auto& address : addresses) {
    if (address.isV4() != v4) continue;
    text += (text.empty() ? "" : ", ") + address.text();
  }
  return text.empty() ? text : "{ " + text + " }";
}

void line(std::string& text, const std::string& rule) { text += "    " + rule + "\n"; }

}  // namespace

bool isValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::string firewallRuleset(const FirewallPlan& plan) {
  const std::string tunnel = quoted(plan.tunnelInterface);
  const std::string table = std::string("inet ") + kFirewallTableName;
  std::string out;
  line(out, std::string("type filter hook output priority filter; policy ") + (plan.killSwitch ? "drop" : "accept") +
                ";");
  // Must precede the DNS and IPv6 drops, which would otherwise also hit loopback traffic such as
  // queries to a resolver on this machine.
  line(out, "oifname \"lo\" accept");
  // The session's own endpoints come first, so no later limit (a relay on port 53, an IPv6
  // endpoint) can cut the tunnel off.
  for (const auto& endpoint : plan.endpoints) line(out, endpointRule(endpoint));
  if (plan.killSwitch) {
    for (const auto& endpoint : plan.allowed) line(out, endpointRule(endpoint));
    // DHCP goes from the client port to the server port, here for IPv4 and then IPv6; the drop
    // policy would otherwise stop these requests.
    line(out, "udp sport 68 udp dport 67 accept");
    line(out, "ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept");
  }
  // Stands ahead of the general IPv6 drop below, or the physical link could no longer resolve its
  // IPv6 neighbours.
  line(out, std::string("ip6 daddr { fe80::/10, ff02::/16 } icmpv6 type ") + kDiscoveryOut + " accept");
  // The tunnel carries what its peer allows; IPv6 anywhere else would leave beside it.
  line(out, "meta nfproto ipv6 oifname != " + tunnel + " drop");
  line(out, std::string("oifname != ") + tunnel + " meta l4proto " + kDnsProtocols + " th dport " + kDnsPorts +
                " drop");
  if (!plan.dnsServers.empty()) {
    for (bool v4 : {true, false}) {
      std::string set = addressSet(plan.dnsServers, v4);
      std::string prefix = std::string("meta nfproto ") + (v4 ? "ipv4" : "ipv6") + " meta l4proto " + kDnsProtocols +
                           " th dport " + kDnsPorts;
      line(out, prefix + (set.empty() ? "" : std::string(v4 ? " ip" : " ip6") + " daddr != " + set) + " drop");
    }
  }
  // Comes after the DNS drops, since accepting the tunnel earlier would let queries through it to
  // servers outside the plan.
  if (plan.killSwitch) line(out, "oifname " + tunnel + " accept");

  // Declaring the table first makes the delete succeed when none exists yet; the third statement
  // then builds it anew, so no old rules linger.
  std::string text = "table " + table + "\ndelete table " + table + "\ntable " + table + " {\n";
  text += "  chain output {\n" + out + "  }\n";
  if (plan.killSwitch) {
    std::string in;
    line(in, "type filter hook input priority filter; policy drop;");
    line(in, "iifname \"lo\" accept");
    line(in, "iifname " + tunnel + " accept");
    line(in, "ct state established,related accept");
    line(in, "udp sport 67 udp dport 68 accept");
    line(in, "udp sport 547 udp dport 546 accept");
    line(in, std::string("icmpv6 type ") + kDiscoveryIn + " accept");
    text += "  chain input {\n" + in + "  }\n";
  }
  return text + "}\n";
}

std::string firewallRemovalRuleset() {
  const std::string table = std::string("inet ") + kFirewallTableName;
  return "table " + table + "\ndelete table " + table + "\n";
}

std::string firewallPlanJson(const FirewallPlan& plan) {
  nlohmann::json json;
  json["owner"] = plan.owner;
  json["kill_switch"] = plan.killSwitch;
  json["interface"] = plan.tunnelInterface;
  json["dns"] = nlohmann::json::array();
  for (const auto& address : plan.dnsServers) json["dns"].push_back(address.text());
  json["endpoints"] = nlohmann::json::array();
  for (const auto& endpoint : plan.endpoints) json["endpoints"].push_back(endpoint.text());
  json["allowed"] = nlohmann::json::array();
  for (const auto& endpoint : plan.allowed) json["allowed"].push_back(endpoint.text());
  return json.dump() + "\n";
}

std::optional<FirewallPlan> parseFirewallPlanJson(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  FirewallPlan plan;
  auto killSwitch = json.find("kill_switch");
  auto interface = json.find("interface");
  auto owner = json.find("owner");
  // The range is tested on 64 bits before narrowing, so 4294967296 is refused instead of turning
  // into uid 0.
  if (owner == json.end() || !owner->is_number_unsigned() || owner->get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
  plan.owner = owner->get<std::uint32_t>();
  if (killSwitch == json.end() || !killSwitch->is_boolean()) return std::nullopt;
  if (interface == json.end() || !interface->is_string()) return std::nullopt;
  plan.killSwitch = killSwitch->get<bool>();
  plan.tunnelInterface = interface->get<std::string>();
  if (!isValidInterfaceName(plan.tunnelInterface)) return std::nullopt;
  auto strings = [&](const char* key) -> std::optional<std::vector<std::string>> {
    auto found = json.find(key);
    if (found == json.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& item : *found) {
      if (!item.is_string()) return std::nullopt;
      values.push_back(item.get<std::string>());
    }
    return values;
  };
  auto dns = strings("dns");
  auto endpoints = strings("endpoints");
  auto allowed = strings("allowed");
  if (!dns || !endpoints || !allowed) return std::nullopt;
  for (const auto& item : *dns) {
    auto address = parseIpAddress(item);
    if (!address) return std::nullopt;
    plan.dnsServers.push_back(*address);
  }
  // Pairs each parsed list with its destination by pointer, so endpoints and allowed go through
  // the same check and land in the plan itself.
  for (const auto& [list, target] : {std::pair{&*endpoints, &plan.endpoints}, std::pair{&*allowed, &plan.allowed}}) {
    for (const auto& item : *list) {
      auto endpoint = parseFirewallEndpoint(item);
      if (!endpoint) return std::nullopt;
      target->push_back(*endpoint);
    }
  }
  return plan;
}

// The ruleset text is built before nft starts, so a refused interface name throws with the current
// table untouched.
void NftFirewall::apply(const FirewallPlan& plan) { runChecked({program_, "-f", "-"}, firewallRuleset(plan)); }

void NftFirewall::remove() { runChecked({program_, "-f", "-"}, firewallRemovalRuleset()); }

}  // namespace brem::tunneld
