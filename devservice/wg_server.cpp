#include "devservice/wg_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "devservice/encoding.h"
#include "engine/uapi_client.h"
#include "engine/process.h"

namespace brem::devservice {

namespace {

// Waits up to `tries` tenths of a second for `ready`.
template <typename Predicate>
bool waitBriefly(int tries, Predicate ready) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

bool reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

AddressPool::AddressPool(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("pool must be ADDRESS/LENGTH, got '" + cidr + "'");
  in_addr address{};
  if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &address) != 1) {
    throw std::invalid_argument("pool needs an IPv4 address, got '" + cidr + "'");
  }
  const std::string length = cidr.substr(slash + 1);
  if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(length) < 16 || std::stoi(length) > 30) {
    throw std::invalid_argument("pool prefix length must be 16 to 30, got '" + cidr + "'");
  }
  prefixLength_ = std::stoi(length);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefixLength_);
  network_ = ntohl(address.s_addr) & mask;
  broadcast_ = network_ | ~mask;
}

std::string AddressPool::text(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char buffer[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &raw, buffer, sizeof buffer);
  return buffer;
}

UapiWireGuardControl::UapiWireGuardControl(const WireGuardServerSettings& settings,
                                           const crypto::SecretBytes& privateKey, const std::string& address,
                                           int prefixLength)
    : interfaceName_(settings.interfaceName),
      socketPath_(settings.uapiDirectory + "/" + settings.interfaceName + ".sock") {
  engine_ = tunneld::spawnProcess({settings.wireguardGo, "-f", interfaceName_}, {});
  try {
    engine::waitForUapiSocket(engine_, socketPath_, std::chrono::seconds(10));
    const std::string head = "set=1\nlisten_port=" + std::to_string(settings.listenPort) + "\nprivate_key=";
    std::string keyHex = hexEncode(privateKey);
    std::string text = head + keyHex + "\n\n";
    crypto::cleanse(keyHex.data(), keyHex.size());
    try {
      exchange(text);
    } catch (...) {
      crypto::cleanse(text.data(), text.size());
      throw;
    }
    crypto::cleanse(text.data(), text.size());
    tunneld::runChecked({"ip", "address", "add", address + "/" + std::to_string(prefixLength), "dev", interfaceName_});
    tunneld::runChecked({"ip", "link", "set", interfaceName_, "up"});
  } catch (...) {
    tearDown();
    throw;
  }
}

UapiWireGuardControl::~UapiWireGuardControl() { tearDown(); }

void UapiWireGuardControl::tearDown() noexcept {
  if (engine_ > 0) {
    // The interface belongs to the engine's open tun device, so it goes when the engine does.
    kill(engine_, SIGTERM);
    if (!waitBriefly(50, [&] { return reaped(engine_); })) {
      kill(engine_, SIGKILL);
      waitpid(engine_, nullptr, 0);
    }
    engine_ = -1;
  }
  try {
    (void)tunneld::runProcess({"ip", "link", "del", interfaceName_});
  } catch (...) {
    // Already gone with the engine, which is the usual case.
  }
  std::error_code ignored;
  std::filesystem::remove(socketPath_, ignored);
}

void UapiWireGuardControl::setPeer(const crypto::Bytes& publicKey, const crypto::SecretBytes* presharedKey,
                                   const std::string& allowedIp) {
  std::string text = "set=1\npublic_key=" + hexEncode(publicKey) + "\n";
  // Without a pre-shared key the field is set to zeros, which is WireGuard's "none": a key
  // replacing a post-quantum peer must not inherit its old pre-shared key.
  text += "preshared_key=" + (presharedKey != nullptr ? hexEncode(*presharedKey) : std::string(64, '0')) + "\n";
  text += "replace_allowed_ips=true\nallowed_ip=" + allowedIp + "/32\n\n";
  try {
    exchange(text);
  } catch (...) {
    crypto::cleanse(text.data(), text.size());
    throw;
  }
  crypto::cleanse(text.data(), text.size());
}

void UapiWireGuardControl::removePeer(const crypto::Bytes& publicKey) {
  exchange("set=1\npublic_key=" + hexEncode(publicKey) + "\nremove=true\n\n");
}

void UapiWireGuardControl::exchange(const std::string& request) { (void)engine::uapiExchange(socketPath_, request); }

WireGuardServer::WireGuardServer(
    WireGuardServerSettings settings,
    const std::function<std::unique_ptr<WireGuardControl>(const crypto::SecretBytes&, const AddressPool&)>& makeControl,
    Clock clock)
    : settings_(std::move(settings)), pool_(settings_.pool), clock_(std::move(clock)) {
  crypto::SecretBytes privateKey = crypto::randomSecret(crypto::kX25519KeySize);
  crypto::clampX25519PrivateKey(std::span<std::uint8_t, crypto::kX25519KeySize>(privateKey.data(), 32));
  publicKey_ = crypto::x25519PublicKey(privateKey);
  control_ = makeControl(privateKey, pool_);
}

WireGuardServer::~WireGuardServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::unique_ptr<WireGuardServer> WireGuardServer::start(const WireGuardServerSettings& settings) {
  auto server = std::make_unique<WireGuardServer>(
      settings,
      [&](const crypto::SecretBytes& privateKey, const AddressPool& pool) {
        return std::make_unique<UapiWireGuardControl>(settings, privateKey, pool.serverAddress(),
                                                      pool.prefixLength());
      },
      [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      });
  server->startSweeper();
  return server;
}

void WireGuardServer::startSweeper() {
  sweeper_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      sweepWake_.wait_for(lock, std::chrono::seconds(1));
      if (stopping_) break;
      try {
        expireLocked(clock_());
      } catch (const std::exception&) {
        // An engine that refuses a removal now is asked again on the next sweep.
      }
    }
  });
}

std::string WireGuardServer::publicKeyBase64() const { return crypto::base64Encode(publicKey_); }

std::optional<std::string> WireGuardServer::addPeer(const std::string& accountId, const std::string& deviceName,
                                                    const crypto::Bytes& publicKey,
                                                    const crypto::SecretBytes* presharedKey) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  expireLocked(now);

  const DeviceId id{accountId, deviceName};
  // The engine keys peers by public key: whichever other device held this key gives it up here,
  // since setting the peer below moves the key's allowed address anyway.
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->first != id && it->second.publicKey == publicKey) {
      usedHosts_.erase(it->second.host);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }

  auto existing = devices_.find(id);
  std::uint32_t host = 0;
  if (existing != devices_.end()) {
    host = existing->second.host;
  } else {
    auto free = freeHostLocked();
    if (!free) return std::nullopt;
    host = *free;
  }

  crypto::SecretBytes wrongKey;
  if (settings_.wrongPresharedKey) {
    wrongKey = crypto::randomSecret(32);
    presharedKey = &wrongKey;
  }
  control_->setPeer(publicKey, presharedKey, AddressPool::text(host));
  if (existing != devices_.end() && existing->second.publicKey != publicKey) {
    control_->removePeer(existing->second.publicKey);
  }
  devices_[id] = Device{publicKey, host, now};
  usedHosts_.insert(host);
  return AddressPool::text(host);
}

void WireGuardServer::expirePeers() {
  std::lock_guard lock(mutex_);
  expireLocked(clock_());
}

std::size_t WireGuardServer::peerCount() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

void WireGuardServer::expireLocked(std::int64_t now) {
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (now - it->second.provisionedAt >= settings_.peerLifetimeSeconds) {
      control_->removePeer(it->second.publicKey);
      usedHosts_.erase(it->second.host);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::uint32_t> WireGuardServer::freeHostLocked() const {
  for (std::uint32_t host = pool_.firstPeerHost(); host <= pool_.lastPeerHost(); ++host) {
    if (!usedHosts_.contains(host)) return host;
  }
  return std::nullopt;
}

}  // namespace brem::devservice
