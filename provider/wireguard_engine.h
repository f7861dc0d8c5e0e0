#pragma once
// WireGuardEngine: the one interface to the WireGuard data plane, chosen at start —
// the kernel's WireGuard when the kernel has it, else wireguard-go as a child process
// programmed through its UAPI socket (/var/run/wireguard/<interface>.sock).
//
// Both speak the UAPI's key=value form to the rest of the service: `configure` takes the
// parsed configuration, `get` answers with UAPI "get=1" lines (the kernel engine translates
// `wg show dump`). Keys go to the kernel engine through `wg`'s standard input, never argv.
//
// Failure: every operation throws std::runtime_error with a message that holds no key.
// Threading: the service's one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "provider/undo_log.h"
#include "provider/wg_config.h"

namespace brem::tunneld {

struct PeerState {
  std::int64_t lastHandshakeSeconds = 0;  // since the epoch; 0: never
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

class WireGuardEngine {
 public:
  virtual ~WireGuardEngine() = default;
  [[nodiscard]] virtual std::string kind() const = 0;
  // Creates the interface and records in `undo` how to remove it (and its process).
  virtual void createInterface(const std::string& name, UndoLog& undo) = 0;
  // `endpoint` is the resolved "address:port"; `fwmark` 0 for none.
  virtual void configure(const std::string& name, const WgConfig& config, const std::string& endpoint,
                         std::uint32_t fwmark) = 0;
  // UAPI "get=1" lines without the final errno line.
  [[nodiscard]] virtual std::string get(const std::string& name) = 0;
  // A descriptor that turns readable when the engine's process of the last created interface
  // has ended, so its death is seen at once instead of at the next look; -1 when the engine
  // has no process of its own (the kernel's).
  [[nodiscard]] virtual int exitDescriptor() const { return -1; }
};

struct EngineSettings {
  bool forceUserspace = false;
  std::string wireguardGo = "wireguard-go";
  std::string uapiDirectory = "/var/run/wireguard";
};

// True when `ip link add type wireguard` works here (tried on a scratch interface).
bool kernelHasWireGuard();
std::unique_ptr<WireGuardEngine> makeWireGuardEngine(const EngineSettings& settings);

// The peer's numbers from UAPI "get" lines.
PeerState peerStateFromUapi(const std::string& uapi);
// The UAPI lines with every private and pre-shared key removed, for the runtime configuration.
std::string redactedRuntimeConfiguration(const std::string& uapi);
// How long a name lookup may hold the service before the start fails.
inline constexpr std::chrono::seconds kLookupDeadline{10};
// "address:port" of the first address `endpoint`'s host resolves to, IPv4 first; throws
// std::runtime_error when it does not resolve within `deadline`.
std::string resolveEndpoint(const WgEndpoint& endpoint,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(kLookupDeadline));

}  // namespace brem::tunneld
