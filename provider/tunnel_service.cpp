#include "provider/tunnel_service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "provider/tunnel_status_rules.h"
#include "provider/wg_config.h"

namespace brem::tunneld {

namespace {

protocol::Answer failure(int errnoValue, std::string message) {
  protocol::Answer answer;
  answer.errnoValue = errnoValue;
  answer.message = std::move(message);
  return answer;
}

constexpr const char* kOtherUsersTunnel = "The tunnel belongs to another user";

// The relay of a TCP-mode start. The engine's Endpoint must be the loopback port the relay
// takes, or its datagrams would bypass the relay; without TransportTcpLocalUdpPort (the host
// found no free port) the Endpoint's own loopback port is used.
std::optional<TcpRelaySettings> tcpRelaySettings(const std::string& endpointText, std::optional<std::uint16_t> port,
                                                 const WgConfig& config, std::string& problem) {
  std::optional<relay::RelayEndpoint> endpoint = relay::parseRelayEndpoint(endpointText, &problem);
  if (!endpoint) return std::nullopt;
  std::uint16_t localPort = port.value_or(config.endpoint.port);
  if (config.endpoint.host != "127.0.0.1" || config.endpoint.port != localPort || localPort == 0) {
    problem = "In TCP mode the peer Endpoint must be 127.0.0.1:" + std::to_string(localPort) + ", not " +
              config.endpoint.text();
    return std::nullopt;
  }
  TcpRelaySettings settings;
  settings.endpoint = *endpoint;
  settings.localUdpPort = localPort;
  return settings;
}

// The engine's own UDP port from UAPI "get" lines; 0 when it names none.
std::uint16_t listenPortFromUapi(const std::string& uapi) {
  std::size_t at = uapi.find("listen_port=");
  if (at == std::string::npos || (at != 0 && uapi[at - 1] != '\n')) return 0;
  unsigned long value = std::strtoul(uapi.c_str() + at + 12, nullptr, 10);
  return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

}  // namespace

TunnelService::TunnelService(ServiceSettings settings, std::unique_ptr<WireGuardEngine> engine, Clock clock,
                             std::unique_ptr<Firewall> firewall)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      undo_(settings_.stateFile),
      firewall_(firewall ? std::move(firewall) : std::make_unique<NftFirewall>(settings_.nftProgram)) {}

TunnelService::~TunnelService() = default;

void TunnelService::restoreLeftovers() {
  undo_.loadLeftovers();
  if (!undo_.empty()) {
    std::fprintf(stderr, "brem-tunneld: undoing what an earlier run left behind\n");
    for (const auto& problem : undo_.undoAll()) std::fprintf(stderr, "brem-tunneld: %s\n", problem.c_str());
  }
  std::optional<FirewallPlan> wished;
  if (auto text = readWholeFile(killSwitchFile())) {
    wished = parseFirewallPlanJson(*text);
    // A file that cannot be read back still says the user wanted to be blocked: block with
    // nothing let through but loopback rather than open the machine.
    if (!wished) wished = FirewallPlan{0, true, settings_.interfaceName, {}, {}, {}};
  }
  try {
    if (wished) {
      firewall_->apply(*wished);
      block_ = wished;
      std::fprintf(stderr, "brem-tunneld: the kill switch blocks traffic until the user disconnects\n");
    } else {
      firewall_->remove();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brem-tunneld: the firewall could not be restored: %s\n", error.what());
  }
}

std::filesystem::path TunnelService::killSwitchFile() const {
  if (!settings_.killSwitchFile.empty()) return settings_.killSwitchFile;
  std::filesystem::path path = settings_.stateFile;
  path += ".killswitch";
  return path;
}

void TunnelService::applyFirewall(const FirewallPlan& plan) {
  if (plan.killSwitch) {
    // The wish is on disk before the table changes: a crash in between still comes back
    // blocking.
    std::filesystem::path path = killSwitchFile();
    std::filesystem::path temporary = path;
    temporary += ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << firewallPlanJson(plan);
      out.flush();
      if (!out) throw std::runtime_error("Cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
    block_ = plan;
    firewall_->apply(plan);
    return;
  }
  // The leak guard replaces any kill switch in the same transaction, then goes with the tunnel.
  firewall_->apply(plan);
  if (block_) {
    block_.reset();
    std::error_code ignored;
    std::filesystem::remove(killSwitchFile(), ignored);
  }
  undo_.add(UndoStep{UndoStep::Kind::run,
                     {settings_.nftProgram, "delete", "table", "inet", kFirewallTableName}, {}, {}, 0, {}});
}

void TunnelService::liftBlock() {
  if (!block_) return;
  try {
    firewall_->remove();
  } catch (const std::exception& error) {
    // Still the user's wish to be open; the file goes so a restart does not block again.
    std::fprintf(stderr, "brem-tunneld: the kill switch could not be lifted: %s\n", error.what());
  }
  block_.reset();
  std::error_code ignored;
  std::filesystem::remove(killSwitchFile(), ignored);
}

protocol::Answer TunnelService::handle(const protocol::Request& request, uid_t peer) {
  if (std::holds_alternative<protocol::VersionRequest>(request)) {
    protocol::Answer answer;
    answer.fields.add("protocol_version", std::to_string(protocol::kVersion));
    return answer;
  }
  if (auto* start = std::get_if<protocol::StartRequest>(&request)) return this->start(*start, peer);
  if (std::holds_alternative<protocol::StopRequest>(request)) return stop(peer);
  if (std::holds_alternative<protocol::StatusRequest>(request)) return status(peer);
  if (auto* message = std::get_if<protocol::ProviderMessageRequest>(&request)) return providerMessage(*message, peer);
  return lastError(peer);
}

bool TunnelService::mayRead(uid_t peer) const { return !session_ || peer == 0 || session_->owner == peer; }

ServiceStatus TunnelService::statusFor(uid_t peer) const {
  if (!mayRead(peer)) return ServiceStatus::disconnected;
  return status_;
}

protocol::Answer TunnelService::start(const protocol::StartRequest& request, uid_t peer) {
  if (request.uid != peer) return failure(EPERM, "UID " + std::to_string(request.uid) + " is not the caller's uid");
  if (session_ && session_->owner != peer) {
    return failure(EBUSY, "Another user's VPN tunnel is running; only one tunnel at a time is possible");
  }
  if (session_) tearDown();

  std::string attemptId = std::to_string(clock_()) + "-" + std::to_string(++attempts_);
  lastErrors_.erase(peer);
  WgConfig config;
  try {
    config = parseWgConfig(request.wgQuickConfig);
  } catch (const WgConfigError& error) {
    if (request.killSwitch) blockWith(FirewallPlan{peer, true, settings_.interfaceName, {}, {}, request.killSwitchAllow});
    std::string message = std::string("The WireGuard configuration was refused: ") + error.what();
    fail(peer, attemptId, message);
    return failure(EINVAL, message);
  }
  std::optional<TcpRelaySettings> relaySettings;
  if (request.transportTcpEndpoint) {
    std::string problem;
    relaySettings = tcpRelaySettings(*request.transportTcpEndpoint, request.transportTcpLocalUdpPort, config, problem);
    if (!relaySettings) {
      if (request.killSwitch) blockWith(FirewallPlan{peer, true, settings_.interfaceName, {}, {}, request.killSwitchAllow});
      fail(peer, attemptId, problem);
      return failure(EINVAL, problem);
    }
  }

  session_ = Session{peer, attemptId, config.endpoint.text(), clock_(), {}};
  status_ = ServiceStatus::connecting;
  stopRequested_ = false;
  FirewallPlan plan{peer, request.killSwitch, settings_.interfaceName, config.dns, {}, request.killSwitchAllow};
  try {
    std::string endpoint = resolveEndpoint(config.endpoint);
    session_->endpoint = endpoint;
    if (auto address = parseHostPort(endpoint, FirewallEndpoint::Protocol::udp)) plan.endpoints.push_back(*address);
    if (request.transportTcpEndpoint) {
      if (auto relay = parseHostPort(*request.transportTcpEndpoint, FirewallEndpoint::Protocol::tcp)) {
        plan.endpoints.push_back(*relay);
      }
    }
    try {
      applyFirewall(plan);
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(request.killSwitch ? "the kill switch" : "the leak guard") +
                               " could not be put in place: " + error.what());
    }
    engine_->createInterface(settings_.interfaceName, undo_);
    std::uint32_t table = chooseRoutingTable(config);
    if (relaySettings) {
      // Bound before the engine learns its endpoint, so its first handshake finds the port.
      relaySettings->fwmark = table;
      relay_ = std::make_unique<TcpRelay>(*relaySettings);
    }
    engine_->configure(settings_.interfaceName, config, endpoint, table);
    if (relay_) relay_->start(listenPortFromUapi(engine_->get(settings_.interfaceName)));
    applyNetwork(settings_.interfaceName, config, table, settings_.network, undo_);
  } catch (const std::exception& error) {
    tearDown();
    std::string message = std::string("The tunnel could not be set up: ") + error.what();
    fail(peer, attemptId, message);
    return failure(EIO, message);
  }
  protocol::Answer answer;
  answer.fields.add("attempt_id", attemptId);
  answer.fields.add("interface", settings_.interfaceName);
  answer.fields.add("engine", engine_->kind());
  return answer;
}

protocol::Answer TunnelService::stop(uid_t peer) {
  if (!mayRead(peer)) return failure(EPERM, kOtherUsersTunnel);
  if (session_) {
    status_ = ServiceStatus::disconnecting;
    stopRequested_ = true;  // the block is lifted once the tunnel is down
    return protocol::Answer{};
  }
  if (block_ && peer != 0 && block_->owner != peer) return failure(EPERM, "The kill switch belongs to another user");
  liftBlock();
  return protocol::Answer{};
}

protocol::Answer TunnelService::status(uid_t peer) {
  protocol::Answer answer;
  answer.fields.add("status", std::to_string(static_cast<int>(statusFor(peer))));
  if (!mayRead(peer)) {
    answer.message = kOtherUsersTunnel;
    return answer;
  }
  if (session_) {
    answer.fields.add("interface", settings_.interfaceName);
    answer.fields.add("endpoint", session_->endpoint);
    answer.fields.add("last_handshake_time_sec", std::to_string(session_->peer.lastHandshakeSeconds));
    answer.fields.add("rx_bytes", std::to_string(session_->peer.rxBytes));
    answer.fields.add("tx_bytes", std::to_string(session_->peer.txBytes));
  }
  if (block_) answer.fields.add("kill_switch", "1");
  return answer;
}

protocol::Answer TunnelService::providerMessage(const protocol::ProviderMessageRequest& request, uid_t peer) {
  if (!mayRead(peer)) return failure(EPERM, kOtherUsersTunnel);
  protocol::Answer answer;
  // Only the runtime-configuration message is known; others get no reply, as the contract
  // allows. The configuration is there once a handshake proved the tunnel, so a tunnel that
  // is still connecting does not look configured.
  if (request.bytes.size() != 1 || request.bytes[0] != 0x00 || !session_) return answer;
  if (status_ != ServiceStatus::connected && status_ != ServiceStatus::reasserting) return answer;
  try {
    answer.fields.addLines("reply", redactedRuntimeConfiguration(engine_->get(settings_.interfaceName)));
  } catch (const std::exception& error) {
    return failure(EIO, error.what());
  }
  return answer;
}

protocol::Answer TunnelService::lastError(uid_t peer) const {
  protocol::Answer answer;
  auto found = lastErrors_.find(peer);
  if (found == lastErrors_.end()) return answer;
  answer.fields.add("attempt_id", found->second.attemptId);
  answer.fields.addLines("last_error", found->second.message);
  return answer;
}

void TunnelService::fail(uid_t owner, const std::string& attemptId, const std::string& message) {
  lastErrors_[owner] = LastError{attemptId, message};
  std::fprintf(stderr, "brem-tunneld: start for uid %u failed: %s\n", static_cast<unsigned>(owner), message.c_str());
}

void TunnelService::tearDown() {
  relay_.reset();
  for (const auto& problem : undo_.undoAll()) std::fprintf(stderr, "brem-tunneld: %s\n", problem.c_str());
  session_.reset();
  status_ = ServiceStatus::disconnected;
  stopRequested_ = false;
}

void TunnelService::tick() {
  if (!session_) return;
  if (stopRequested_) {
    tearDown();
    liftBlock();
    return;
  }
  try {
    session_->peer = peerStateFromUapi(engine_->get(settings_.interfaceName));
  } catch (const std::exception& error) {
    Session ended = *session_;
    tearDown();
    fail(ended.owner, ended.attemptId, std::string("The WireGuard engine stopped: ") + error.what());
    return;
  }
  Phase phase = tunnelPhase(session_->peer, session_->startedAt, clock_(), settings_.handshakeDeadlineSeconds);
  if (relay_) phase = relayedPhase(phase, relay_->state() == RelayState::reconnecting);
  switch (phase) {
    case Phase::connecting:
      status_ = ServiceStatus::connecting;
      break;
    case Phase::connected:
      status_ = ServiceStatus::connected;
      break;
    case Phase::reasserting:
      status_ = ServiceStatus::reasserting;
      break;
    case Phase::failed: {
      Session ended = *session_;
      std::string reason = handshakeFailureReason(ended.peer, ended.endpoint, settings_.handshakeDeadlineSeconds);
      if (relay_ && !relay_->everConnected()) {
        reason = "No handshake within " + std::to_string(settings_.handshakeDeadlineSeconds) + " s: the TCP relay " +
                 relay_->endpoint().text() + " could not be reached (" + relay_->lastProblem() + ").";
      }
      tearDown();
      fail(ended.owner, ended.attemptId, reason);
      break;
    }
  }
}

void TunnelService::shutdown() {
  // A kill switch stays: the next run of the service finds the wish and keeps blocking.
  if (session_ || !undo_.empty()) tearDown();
}

void TunnelService::blockWith(const FirewallPlan& plan) {
  try {
    applyFirewall(plan);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brem-tunneld: the kill switch could not be put in place: %s\n", error.what());
  }
}

}  // namespace brem::tunneld
