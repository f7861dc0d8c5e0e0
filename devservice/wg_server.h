#pragma once
// The local service as the WireGuard server the client connects to. In this mode the service
// owns one userspace WireGuard interface (wireguard-go, programmed through its UAPI socket) in
// the network namespace it runs in, and every provisioning puts the caller's key on it as a
// peer with one tunnel address from a pool. Its web pages then see a tunnelled client under
// that address, which is what makes the client's "public address changed" check meaningful.
//
// A device is an account and a device name. It has one peer at a time: provisioning it with a
// new key replaces the old peer and keeps its address. A peer not provisioned again within the
// peer lifetime is taken off the interface and its address freed.
//
// Keys travel to the engine only through its UAPI socket (never argv, never a log). Thread-safe:
// the HTTP handlers call in from a pool of threads.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "crypto/crypto_primitives.h"

namespace brem::devservice {

// An IPv4 pool such as 10.77.0.0/24: the first host is the server's own tunnel address, the
// rest go to peers.
class AddressPool {
 public:
  // Throws std::invalid_argument unless `cidr` is an IPv4 network with a prefix of 16 to 30.
  explicit AddressPool(const std::string& cidr);
  [[nodiscard]] std::string serverAddress() const { return text(network_ + 1); }
  [[nodiscard]] int prefixLength() const { return prefixLength_; }
  [[nodiscard]] std::uint32_t firstPeerHost() const { return network_ + 2; }
  [[nodiscard]] std::uint32_t lastPeerHost() const { return broadcast_ - 1; }
  [[nodiscard]] static std::string text(std::uint32_t address);

 private:
  std::uint32_t network_ = 0;
  std::uint32_t broadcast_ = 0;
  int prefixLength_ = 0;
};

// What the server does to the engine; the real one speaks UAPI, tests record the calls.
class WireGuardControl {
 public:
  virtual ~WireGuardControl() = default;
  // Adds or updates the peer; `allowedIp` replaces its allowed addresses.
  virtual void setPeer(const crypto::Bytes& publicKey, const crypto::SecretBytes* presharedKey,
                       const std::string& allowedIp) = 0;
  virtual void removePeer(const crypto::Bytes& publicKey) = 0;
};

struct WireGuardServerSettings {
  std::string interfaceName;                // 1-15 lower-case letters and digits
  int listenPort = 51820;
  std::string pool = "10.77.0.0/24";
  std::int64_t peerLifetimeSeconds = 3600;
  // Test aid: every peer gets a fresh random pre-shared key instead of the agreed one (or none),
  // so no handshake can complete.
  bool wrongPresharedKey = false;
  std::string wireguardGo = "wireguard-go";
  std::string uapiDirectory = "/var/run/wireguard";
};

// wireguard-go as a child process with its interface addressed and up. Destruction ends the
// process, which takes the interface with it, and removes its UAPI socket.
class UapiWireGuardControl : public WireGuardControl {
 public:
  // Throws std::runtime_error (naming the step, never a key) when the interface cannot be made.
  UapiWireGuardControl(const WireGuardServerSettings& settings, const crypto::SecretBytes& privateKey,
                       const std::string& address, int prefixLength);
  ~UapiWireGuardControl() override;
  UapiWireGuardControl(const UapiWireGuardControl&) = delete;
  UapiWireGuardControl& operator=(const UapiWireGuardControl&) = delete;

  void setPeer(const crypto::Bytes& publicKey, const crypto::SecretBytes* presharedKey,
               const std::string& allowedIp) override;
  void removePeer(const crypto::Bytes& publicKey) override;

 private:
  void tearDown() noexcept;
  void exchange(const std::string& request);

  std::string interfaceName_;
  std::string socketPath_;
  pid_t engine_ = -1;
};

class WireGuardServer {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds, any fixed origin

  // Draws the server's key pair and hands the private half to `makeControl`.
  WireGuardServer(WireGuardServerSettings settings,
                  const std::function<std::unique_ptr<WireGuardControl>(const crypto::SecretBytes& privateKey,
                                                                        const AddressPool& pool)>& makeControl,
                  Clock clock);
  ~WireGuardServer();
  WireGuardServer(const WireGuardServer&) = delete;
  WireGuardServer& operator=(const WireGuardServer&) = delete;

  // The real thing: wireguard-go under `settings`, the steady clock, and a thread that removes
  // expired peers.
  static std::unique_ptr<WireGuardServer> start(const WireGuardServerSettings& settings);

  [[nodiscard]] std::string publicKeyBase64() const;
  [[nodiscard]] std::string serverAddress() const { return pool_.serverAddress(); }

  // The peer's tunnel address, or nothing when the pool has no free address. `presharedKey` is
  // null without post-quantum protection.
  std::optional<std::string> addPeer(const std::string& accountId, const std::string& deviceName,
                                     const crypto::Bytes& publicKey, const crypto::SecretBytes* presharedKey);
  // Removes every peer whose lifetime has run out; the sweeper thread calls it.
  void expirePeers();
  [[nodiscard]] std::size_t peerCount() const;

 private:
  struct Device {
    crypto::Bytes publicKey;
    std::uint32_t host = 0;
    std::int64_t provisionedAt = 0;
  };
  using DeviceId = std::pair<std::string, std::string>;  // account id, device name

  void expireLocked(std::int64_t now);
  std::optional<std::uint32_t> freeHostLocked() const;
  void startSweeper();

  WireGuardServerSettings settings_;
  AddressPool pool_;
  Clock clock_;
  crypto::Bytes publicKey_;
  std::unique_ptr<WireGuardControl> control_;

  mutable std::mutex mutex_;
  std::map<DeviceId, Device> devices_;
  std::set<std::uint32_t> usedHosts_;

  std::condition_variable sweepWake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace brem::devservice
