#pragma once
// Network set-up around the WireGuard interface, the way wg-quick does it, with iproute2 run
// through argv (no shell): addresses, MTU and link up; for a default route the firewall mark,
// an own routing table and the `suppress_prefixlength 0` rule, so the engine's own packets
// still reach the endpoint and nothing else bypasses the tunnel; DNS through
// systemd-resolved when it runs (per-link servers and the "~." routing domain), else
// resolvconf, else /etc/resolv.conf rewritten with its old text kept in the undo log.
//
// Every change is recorded in the UndoLog before the next one is made.
// Failure: throws std::runtime_error naming the command that failed.

#include <cstdint>
#include <string>

#include "provider/undo_log.h"
#include "provider/wg_config.h"

namespace brem::tunneld {

enum class DnsManager { automatic, resolved, resolvconf, file, none };

struct NetworkSettings {
  DnsManager dns = DnsManager::automatic;
  std::string resolvConf = "/etc/resolv.conf";
};

// The table (and firewall mark) a default route will use: the first from 51820 on that holds
// no route and is named by no rule; 0 when the configuration routes no default.
std::uint32_t chooseRoutingTable(const WgConfig& config);

void applyNetwork(const std::string& interfaceName, const WgConfig& config, std::uint32_t table,
                  const NetworkSettings& settings, UndoLog& undo);

// Which manager DnsManager::automatic comes to on this machine.
DnsManager detectDnsManager();

// The two steps above as the service uses them; tests put a recording stand-in in their place
// to drive the service without root.
class NetworkSetup {
 public:
  virtual ~NetworkSetup() = default;
  virtual std::uint32_t chooseTable(const WgConfig& config) = 0;
  virtual void apply(const std::string& interfaceName, const WgConfig& config, std::uint32_t table, UndoLog& undo) = 0;
};

class SystemNetworkSetup final : public NetworkSetup {
 public:
  explicit SystemNetworkSetup(NetworkSettings settings) : settings_(std::move(settings)) {}
  std::uint32_t chooseTable(const WgConfig& config) override { return chooseRoutingTable(config); }
  void apply(const std::string& interfaceName, const WgConfig& config, std::uint32_t table, UndoLog& undo) override {
    applyNetwork(interfaceName, config, table, settings_, undo);
  }

 private:
  NetworkSettings settings_;
};

}  // namespace brem::tunneld
