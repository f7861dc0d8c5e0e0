#include "provider/tunnel_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
constexpr const char* kOtherUsersBlock =
    "Another user's kill switch blocks the internet; only that user (or root) can connect or lift it";
constexpr const char* kRestoredBlockCause =
    "The tunnel ended when the tunnel service stopped. The kill switch keeps blocking the internet until you "
    "connect again or disconnect.";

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
                             std::unique_ptr<Firewall> firewall, std::unique_ptr<NetworkSetup> network)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      undo_(settings_.stateFile),
      firewall_(firewall ? std::move(firewall) : std::make_unique<NftFirewall>(settings_.nftProgram)),
      network_(network ? std::move(network) : std::make_unique<SystemNetworkSetup>(settings_.network)) {
  since_ = clock_();
  plan_.tunnelInterface = settings_.interfaceName;
}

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
  // Whatever table a crashed run left is not known to match; the state decides anew.
  appliedPolicy_ = FirewallPolicy::leakGuard;
  appliedPlan_.reset();
  if (wished) {
    plan_ = *wished;
    stateOwner_ = wished->owner;
  }
  try {
    apply(Event{EventKind::restoredWish, kRestoredBlockCause, wished.has_value()});
    syncFirewall();
    if (wished) std::fprintf(stderr, "brem-tunneld: the kill switch blocks traffic until the user disconnects\n");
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

void TunnelService::writeKillSwitchWish(const FirewallPlan& plan) {
  writePrivateFileDurably(killSwitchFile(), firewallPlanJson(plan));
}

void TunnelService::removeKillSwitchWish() {
  std::error_code ignored;
  std::filesystem::remove(killSwitchFile(), ignored);
}

void TunnelService::apply(const Event& event) {
  ConnectionState after = next(state_, event);
  if (after == state_) return;
  state_ = std::move(after);
  ++sequence_;
  since_ = clock_();
  try {
    syncFirewall();
  } catch (const std::exception& error) {
    // The tick tries again; the state still says what the rules must be.
    std::fprintf(stderr, "brem-tunneld: the firewall could not follow the state (%s): %s\n",
                 std::string(stateName(state_.state)).c_str(), error.what());
  }
}

void TunnelService::syncFirewall() {
  FirewallPolicy wanted = firewallPolicy(state_);
  FirewallPlan plan = plan_;
  plan.killSwitch = wanted == FirewallPolicy::killSwitch;
  if (wanted == appliedPolicy_ && (wanted == FirewallPolicy::none || appliedPlan_ == plan)) return;
  switch (wanted) {
    case FirewallPolicy::none:
      firewall_->remove();
      removeKillSwitchWish();
      break;
    case FirewallPolicy::leakGuard:
      // The leak guard replaces any kill switch in the same transaction.
      firewall_->apply(plan);
      removeKillSwitchWish();
      break;
    case FirewallPolicy::killSwitch:
      // The wish is on disk before the table changes, so a crash in between still comes back
      // blocking; it stays only once nft has taken the block, so a refused table is not put
      // back at the next start as if it had held.
      writeKillSwitchWish(plan);
      UndoLog::faultPoint();
      try {
        firewall_->apply(plan);
      } catch (...) {
        if (appliedPolicy_ != FirewallPolicy::killSwitch) removeKillSwitchWish();
        throw;
      }
      UndoLog::faultPoint();
      break;
  }
  appliedPolicy_ = wanted;
  appliedPlan_ = plan;
}

protocol::Answer TunnelService::handle(const protocol::Request& request, uid_t peer) {
  if (std::holds_alternative<protocol::VersionRequest>(request)) {
    protocol::Answer answer;
    answer.fields.add("protocol_version", std::to_string(protocol::kVersion));
    return answer;
  }
  if (auto* start = std::get_if<protocol::StartRequest>(&request)) return this->start(*start, peer);
  if (auto* stopRequest = std::get_if<protocol::StopRequest>(&request)) return stop(*stopRequest, peer);
  if (std::holds_alternative<protocol::StatusRequest>(request) || std::holds_alternative<protocol::WatchRequest>(request)) {
    return statusAnswer(peer);
  }
  if (auto* message = std::get_if<protocol::ProviderMessageRequest>(&request)) return providerMessage(*message, peer);
  return lastError(peer);
}

bool TunnelService::mayRead(uid_t peer) const {
  if (peer == 0) return true;
  if (session_) return session_->owner == peer;
  // A block left standing belongs to the user who asked for it, like a tunnel.
  return !state_.blocking() || stateOwner_ == peer;
}

protocol::Answer TunnelService::start(const protocol::StartRequest& request, uid_t peer) {
  if (request.uid != peer) return failure(EPERM, "UID " + std::to_string(request.uid) + " is not the caller's uid");
  if (session_ && session_->owner != peer) {
    return failure(EBUSY, "Another user's VPN tunnel is running; only one tunnel at a time is possible");
  }
  if (!mayRead(peer)) return failure(EPERM, kOtherUsersBlock);
  if (session_) tearDownSession();

  std::string attemptId = std::to_string(clock_()) + "-" + std::to_string(++attempts_);
  lastErrors_.erase(peer);
  stateOwner_ = peer;
  plan_ = FirewallPlan{peer, false, settings_.interfaceName, {}, {}, request.killSwitchAllow};
  auto refuse = [&](int errnoValue, const std::string& message) {
    apply(Event{EventKind::start, {}, request.killSwitch});
    apply(Event{EventKind::startFailed, message});
    fail(peer, attemptId, message);
    protocol::Answer answer = failure(errnoValue, message);
    answer.fields.add("seq", std::to_string(sequence_));
    return answer;
  };
  WgConfig config;
  try {
    config = parseWgConfig(request.wgQuickConfig);
  } catch (const WgConfigError& error) {
    return refuse(EINVAL, std::string("The WireGuard configuration was refused: ") + error.what());
  }
  std::optional<TcpRelaySettings> relaySettings;
  if (request.transportTcpEndpoint) {
    std::string problem;
    relaySettings = tcpRelaySettings(*request.transportTcpEndpoint, request.transportTcpLocalUdpPort, config, problem);
    if (!relaySettings) return refuse(EINVAL, problem);
  }

  session_ = Session{peer, attemptId, config.endpoint.text(), clock_(), {}, {}, 0};
  try {
    std::string endpoint = resolveEndpoint(config.endpoint);
    session_->endpoint = endpoint;
    plan_.dnsServers = config.dns;
    if (auto address = parseHostPort(endpoint, FirewallEndpoint::Protocol::udp)) plan_.endpoints.push_back(*address);
    if (relaySettings) {
      // A relay given by name is resolved now, while names resolve, and its address allowed:
      // under the block nothing else would reach it.
      const relay::RelayEndpoint& relayEndpoint = relaySettings->endpoint;
      std::string relayAddress = relayEndpoint.literal
                                     ? relayEndpoint.text()
                                     : resolveEndpoint(WgEndpoint{relayEndpoint.host, relayEndpoint.port});
      if (auto relay = parseHostPort(relayAddress, FirewallEndpoint::Protocol::tcp)) plan_.endpoints.push_back(*relay);
    }
    state_ = next(state_, Event{EventKind::start, {}, request.killSwitch});
    ++sequence_;
    since_ = clock_();
    try {
      syncFirewall();
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(request.killSwitch ? "the kill switch" : "the leak guard") +
                               " could not be put in place: " + error.what());
    }
    engine_->createInterface(settings_.interfaceName, undo_);
    std::uint32_t table = network_->chooseTable(config);
    if (relaySettings) {
      // Bound before the engine learns its endpoint, so its first handshake finds the port.
      relaySettings->fwmark = table;
      relay_ = std::make_unique<TcpRelay>(*relaySettings);
    }
    engine_->configure(settings_.interfaceName, config, endpoint, table);
    session_->config = config;
    session_->engineEndpoint = endpoint;
    session_->table = table;
    if (relay_) relay_->start(listenPortFromUapi(engine_->get(settings_.interfaceName)));
    network_->apply(settings_.interfaceName, config, table, undo_);
    if (std::string problem = network_->dnsProblem(); !problem.empty()) {
      std::fprintf(stderr, "brem-tunneld: %s\n", problem.c_str());
    }
  } catch (const std::exception& error) {
    tearDownSession();
    std::string message = std::string("The tunnel could not be set up: ") + error.what();
    if (state_.state != TunnelState::connecting) apply(Event{EventKind::start, {}, request.killSwitch});
    apply(Event{EventKind::startFailed, message});
    fail(peer, attemptId, message);
    protocol::Answer answer = failure(EIO, message);
    answer.fields.add("seq", std::to_string(sequence_));
    return answer;
  }
  protocol::Answer answer;
  answer.fields.add("attempt_id", attemptId);
  answer.fields.add("interface", settings_.interfaceName);
  answer.fields.add("engine", engine_->kind());
  answer.fields.add("seq", std::to_string(sequence_));
  return answer;
}

protocol::Answer TunnelService::stop(const protocol::StopRequest& request, uid_t peer) {
  if (!mayRead(peer)) return failure(EPERM, session_ ? kOtherUsersTunnel : kOtherUsersBlock);
  // The interface goes on the next tick, after this answer: a stop is answered at once.
  apply(Event{request.keepBlock ? EventKind::stopKeepingBlock : EventKind::stop, {}});
  protocol::Answer answer;
  answer.fields.add("seq", std::to_string(sequence_));
  return answer;
}

protocol::Answer TunnelService::statusAnswer(uid_t peer) const {
  protocol::Answer answer;
  if (!mayRead(peer)) {
    // Another user's tunnel or block: only that the machine is busy, and whether its internet
    // is blocked, which this user meets anyway.
    answer.fields.add("status", "1");
    answer.fields.add("state", "disconnected");
    answer.fields.add("blocking", !session_ && state_.blocking() ? "1" : "0");
    answer.fields.add("busy", "1");
    answer.fields.add("seq", std::to_string(sequence_));
    answer.message = kOtherUsersTunnel;
    return answer;
  }
  answer.fields.add("status", std::to_string(legacyStatus(state_.state)));
  answer.fields.add("state", std::string(stateName(state_.state)));
  answer.fields.add("blocking", state_.blocking() ? "1" : "0");
  if (!state_.cause.empty()) answer.fields.add("cause", state_.cause);
  answer.fields.add("since", std::to_string(since_));
  answer.fields.add("seq", std::to_string(sequence_));
  if (session_) {
    answer.fields.add("interface", settings_.interfaceName);
    answer.fields.add("endpoint", session_->endpoint);
    answer.fields.add("last_handshake_time_sec", std::to_string(session_->peer.lastHandshakeSeconds));
    if (session_->peer.lastHandshakeSeconds != 0) {
      answer.fields.add("handshake_age_sec",
                        std::to_string(std::max<std::int64_t>(0, clock_() - session_->peer.lastHandshakeSeconds)));
    }
    answer.fields.add("rx_bytes", std::to_string(session_->peer.rxBytes));
    answer.fields.add("tx_bytes", std::to_string(session_->peer.txBytes));
    if (std::string problem = network_->dnsProblem(); !problem.empty()) answer.fields.add("dns_problem", problem);
  }
  if (state_.killSwitch) answer.fields.add("kill_switch", "1");
  return answer;
}

protocol::Answer TunnelService::providerMessage(const protocol::ProviderMessageRequest& request, uid_t peer) {
  if (!mayRead(peer)) return failure(EPERM, kOtherUsersTunnel);
  protocol::Answer answer;
  // Only the runtime-configuration message is known; others get no reply, as the contract
  // allows. The configuration is there once a handshake proved the tunnel, so a tunnel that
  // is still connecting does not look configured.
  if (request.bytes.size() != 1 || request.bytes[0] != 0x00 || !session_) return answer;
  if (state_.state != TunnelState::connected && state_.state != TunnelState::reconnecting) return answer;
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
  std::fprintf(stderr, "brem-tunneld: the tunnel of uid %u failed: %s\n", static_cast<unsigned>(owner),
               message.c_str());
}

void TunnelService::tearDownSession() {
  relay_.reset();
  for (const auto& problem : undo_.undoAll()) std::fprintf(stderr, "brem-tunneld: %s\n", problem.c_str());
  session_.reset();
}

void TunnelService::tick() {
  if (appliedPolicy_ != firewallPolicy(state_) || (appliedPolicy_ != FirewallPolicy::none && !appliedPlan_)) {
    try {
      syncFirewall();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "brem-tunneld: the firewall could not follow the state: %s\n", error.what());
    }
  }
  if (state_.state == TunnelState::disconnecting) {
    tearDownSession();
    apply(Event{EventKind::tornDown, {}});
    return;
  }
  if (!session_) return;
  try {
    PeerState read = peerStateFromUapi(engine_->get(settings_.interfaceName));
    read.rxBytes += session_->carried.rxBytes;
    read.txBytes += session_->carried.txBytes;
    if (read.lastHandshakeSeconds == 0) read.lastHandshakeSeconds = session_->carried.lastHandshakeSeconds;
    session_->peer = read;
  } catch (const std::exception& error) {
    Session ended = *session_;
    tearDownSession();
    std::string cause = std::string("The WireGuard engine stopped: ") + error.what();
    fail(ended.owner, ended.attemptId, cause);
    apply(Event{EventKind::engineExited, cause});
    return;
  }
  std::int64_t now = clock_();
  Session& session = *session_;
  if (!relay_) followNetworkChange(now);
  if (now - session.peer.lastHandshakeSeconds > settings_.limits.staleAfter) {
    if (!session.txWhenStale) session.txWhenStale = session.peer.txBytes;
  } else {
    session.txWhenStale.reset();
  }
  if (session.wakeDeadline) {
    if (session.peer.lastHandshakeSeconds >= session.freshAfter) {
      session.wakeDeadline.reset();
      std::fprintf(stderr, "brem-tunneld: a fresh handshake after the wake\n");
    } else if (now >= *session.wakeDeadline) {
      session.wakeDeadline.reset();
      session.reconnectingSince = now;
      std::fprintf(stderr, "brem-tunneld: no fresh handshake within %lld s of the wake\n",
                   static_cast<long long>(settings_.wakeHandshakeDeadline));
      apply(Event{EventKind::wokeWithoutHandshake, {}});
      return;
    } else {
      // The engine forgot its numbers with its keys: until the handshake asked for has had
      // its time, the usual rules would read that as a dead peer.
      return;
    }
  }
  SessionObservation look;
  look.state = state_.state;
  look.peer = session.peer;
  look.startedAt = session.startedAt;
  look.now = now;
  look.txWhenStale = session.txWhenStale;
  look.reconnectingSince = session.reconnectingSince;
  look.freshAfter = session.freshAfter;
  look.endpoint = session.endpoint;
  if (relay_) {
    look.relayReconnecting = relay_->state() == RelayState::reconnecting;
    look.relayEverConnected = relay_->everConnected();
    look.relayEndpoint = relay_->endpoint().text();
    look.relayProblem = relay_->lastProblem();
  }
  std::optional<Event> event = sessionEvent(look, settings_.limits);
  if (!event) return;
  if (event->kind == EventKind::startDeadline || event->kind == EventKind::reconnectDeadline) {
    Session ended = session;
    tearDownSession();
    fail(ended.owner, ended.attemptId, event->cause);
  } else if (event->kind == EventKind::handshakeStale || event->kind == EventKind::relayLost) {
    session.reconnectingSince = now;
  }
  apply(*event);
}

void TunnelService::preparingForSleep() {
  std::fprintf(stderr, "brem-tunneld: the machine is going to sleep; the tunnel stays as it is\n");
}

void TunnelService::woke() {
  if (!session_ || (state_.state != TunnelState::connected && state_.state != TunnelState::reconnecting)) {
    std::fprintf(stderr, "brem-tunneld: the machine woke\n");
    return;
  }
  std::int64_t now = clock_();
  std::fprintf(stderr, "brem-tunneld: the machine woke; asking the server for a fresh handshake\n");
  renewHandshake(now);
  session_->freshAfter = now;
  if (state_.state == TunnelState::connected) {
    session_->wakeDeadline = now + settings_.wakeHandshakeDeadline;
  } else {
    // The clock went on while the machine slept: the reconnect deadline counts from the wake,
    // not from before the sleep, or a tunnel that was reconnecting would fail at once.
    session_->reconnectingSince = now;
  }
}

void TunnelService::followNetworkChange(std::int64_t now) {
  Session& session = *session_;
  std::string source = network_->sourceTowards(session.engineEndpoint, session.table);
  if (session.pathSource == source) return;
  const bool first = !session.pathSource;
  const std::string before = session.pathSource.value_or("");
  session.pathSource = source;
  // With no route at all there is nothing to tell the engine yet; the next network will be.
  if (first || source.empty()) return;
  std::fprintf(stderr, "brem-tunneld: the way to %s now leaves from %s (was %s); setting the engine up again\n",
               session.engineEndpoint.c_str(), source.c_str(), before.empty() ? "no route" : before.c_str());
  renewHandshake(now);
}

void TunnelService::renewHandshake(std::int64_t now) {
  Session& session = *session_;
  try {
    // Configured anew the engine replaces its peer: the session keys go, the keys and
    // addresses stay.
    PeerState before = session.peer;
    engine_->configure(settings_.interfaceName, session.config, session.engineEndpoint, session.table);
    session.carried = before;
    session.carried.lastHandshakeSeconds = std::min(before.lastHandshakeSeconds, now - 1);
    session.txWhenStale.reset();
  } catch (const std::exception& error) {
    // A dead engine shows at the next look.
    std::fprintf(stderr, "brem-tunneld: the engine could not be asked for a handshake: %s\n", error.what());
    return;
  }
  std::optional<IpAddress> destination = tunnelProbeDestination(session.config);
  if (!destination) return;
  try {
    network_->sendThroughTunnel(settings_.interfaceName, *destination);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brem-tunneld: no datagram for the handshake: %s\n", error.what());
  }
}

void TunnelService::shutdown() {
  // A kill switch stays: the next run of the service finds the wish and keeps blocking.
  if (session_ || !undo_.empty()) tearDownSession();
  if (!state_.killSwitch && appliedPolicy_ != FirewallPolicy::none) {
    try {
      firewall_->remove();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "brem-tunneld: the leak guard could not be removed: %s\n", error.what());
    }
  }
}

}  // namespace brem::tunneld
