#include "host/platform/tunneld_connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/core/provider_contract.h"
#include "runtime/atomic_file.h"
#include "runtime/diagnostics.h"
#include "runtime/route_changes.h"

namespace brem {

namespace protocol = tunneld::protocol;
namespace contract = provider_contract;

namespace {

constexpr const char* kServiceNotRunning =
    "The BREM VPN tunnel service is not running. Start it with `sudo systemctl enable --now brem-tunneld`, then "
    "try again.";
constexpr const char* kServiceNotAllowed =
    "BREM VPN may not use the tunnel service. Ask an administrator to add you to the brem-vpn group (`sudo usermod "
    "-aG brem-vpn $USER`), then log in again.";

HostError invalidConfiguration(const std::string& what) {
  return HostError(kTunneldErrorDomain, EINVAL, "The VPN configuration is invalid: " + what + ".");
}

std::optional<TunnelStatus> statusIn(const protocol::Answer& answer) {
  const std::string* text = answer.fields.find("status");
  if (text == nullptr || text->size() != 1 || (*text)[0] < '0' || (*text)[0] > '5') return std::nullopt;
  return static_cast<TunnelStatus>((*text)[0] - '0');
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> urlHostAndPort(std::string_view url) {
  std::uint16_t port = 0;
  if (url.starts_with("https://")) {
    port = 443;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    port = 80;
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view portText;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
    auto parsed = tunneld::parseHostPort("0.0.0.0:" + std::string(portText), tunneld::FirewallEndpoint::Protocol::tcp);
    if (!parsed) return std::nullopt;
    port = parsed->port;
  }
  if (host.empty()) return std::nullopt;
  return std::pair{std::string(host), port};
}

std::vector<tunneld::FirewallEndpoint> killSwitchAllowancesFor(const std::vector<std::string>& urls) {
  std::vector<tunneld::FirewallEndpoint> endpoints;
  auto add = [&](const tunneld::FirewallEndpoint& endpoint) {
    if (endpoints.size() >= protocol::kMaximumKillSwitchAllowances) return;
    for (const auto& known : endpoints) {
      if (known == endpoint) return;
    }
    endpoints.push_back(endpoint);
  };
  for (const auto& url : urls) {
    auto hostAndPort = urlHostAndPort(url);
    if (!hostAndPort) continue;
    const auto& [host, port] = *hostAndPort;
    if (auto literal = tunneld::parseIpAddress(host)) {
      add(tunneld::FirewallEndpoint{tunneld::FirewallEndpoint::Protocol::tcp, *literal, port});
      continue;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A name that does not resolve now is left out: the start goes on, and only the way back
    // to the service while blocked is narrower.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) continue;
    for (addrinfo* item = results; item != nullptr; item = item->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(item->ai_addr, item->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      if (auto address = tunneld::parseIpAddress(text)) {
        add(tunneld::FirewallEndpoint{tunneld::FirewallEndpoint::Protocol::tcp, *address, port});
      }
    }
    freeaddrinfo(results);
  }
  return endpoints;
}

HostError tunneldUnavailableError(int errnoValue, const std::string& detail) {
  switch (errnoValue) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return HostError(kTunneldErrorDomain, errnoValue, kServiceNotRunning, {}, detail);
    case EACCES:
    case EPERM:
      return HostError(kTunneldErrorDomain, errnoValue, kServiceNotAllowed, {}, detail);
    default:
      return HostError(kTunneldErrorDomain, errnoValue,
                       "The BREM VPN tunnel service did not answer. Restart it with `sudo systemctl restart "
                       "brem-tunneld`, then try again.",
                       {}, detail);
  }
}

protocol::StartRequest tunneldStartRequest(const std::optional<ValueMap>& configuration) {
  if (!configuration) throw invalidConfiguration("it has no provider configuration");
  protocol::StartRequest request;
  const Value* text = configuration->find(contract::kWgQuickConfigKey);
  if (text == nullptr || !text->isString()) throw invalidConfiguration(std::string(contract::kWgQuickConfigKey) + " is missing");
  request.wgQuickConfig = *text->asString();
  const Value* uid = configuration->find(contract::kUidKey);
  if (uid == nullptr || !uid->isInt() || *uid->asInt() < 0 || *uid->asInt() > 0xffffffffLL) {
    throw invalidConfiguration(std::string(contract::kUidKey) + " is missing or not a user id");
  }
  request.uid = static_cast<std::uint32_t>(*uid->asInt());
  if (const Value* signature = configuration->find(contract::kModeSignatureKey); signature && signature->isString()) {
    request.modeSignature = *signature->asString();
  }
  if (const Value* endpoint = configuration->find(contract::kTransportTcpEndpointKey); endpoint && endpoint->isString()) {
    request.transportTcpEndpoint = *endpoint->asString();
  }
  if (const Value* port = configuration->find(contract::kTransportTcpLocalUdpPortKey); port && port->isInt()) {
    if (*port->asInt() < 0 || *port->asInt() > 65535) {
      throw invalidConfiguration(std::string(contract::kTransportTcpLocalUdpPortKey) + " is not a port");
    }
    request.transportTcpLocalUdpPort = static_cast<std::uint16_t>(*port->asInt());
  }
  if (const Value* killSwitch = configuration->find(contract::kKillSwitchEnabledKey); killSwitch && killSwitch->isBool()) {
    request.killSwitch = *killSwitch->asBool();
  }
  return request;
}

// ---------------------------------------------------------------------------------------------
// TunneldSession

TunneldSession::TunneldSession(EventLoop& loop, std::filesystem::path socketPath, const AppGroupContainer& appGroup)
    : loop_(loop),
      socketPath_(std::move(socketPath)),
      appGroup_(appGroup),
      watchClient_(std::make_shared<TunneldClient>(socketPath_)),
      watchWorker_(std::make_unique<WorkerThread>()),
      requestWorker_(std::make_unique<WorkerThread>()) {
  scope_.spawn(watch());
}

TunneldSession::~TunneldSession() {
  // The watch blocks its worker until the service writes; the worker's join must not wait.
  watchClient_->cancel();
}

TunnelStatus TunneldSession::statusFor(const std::string& profileIdentifier) const {
  if (owner_ && *owner_ != profileIdentifier) return TunnelStatus::disconnected;
  if (pending_ && pending_->kind == Pending::Kind::start) return TunnelStatus::connecting;
  if (!mirror_.reachable) return TunnelStatus::invalid;
  if (pending_ && isStartedStatus(mirror_.status)) return TunnelStatus::disconnecting;
  return mirror_.status;
}

TunnelCondition TunneldSession::condition() const {
  if (!mirror_.reachable) return TunnelCondition{false, unreachable_};
  TunnelCondition condition{mirror_.blocking, mirror_.cause};
  // A stop of ours on its way lifts the block; until the service says so it still holds.
  return condition;
}

void TunneldSession::start(const std::string& profileIdentifier, const std::optional<ValueMap>& configuration) {
  protocol::StartRequest request = tunneldStartRequest(configuration);
  std::error_code error;
  // A folder the user may not enter still means the service is there (the answer will say).
  if (!std::filesystem::exists(socketPath_, error) && error.value() != EACCES) {
    throw tunneldUnavailableError(ENOENT, "No socket at " + socketPath_.string());
  }
  owner_ = profileIdentifier;
  pending_ = Pending{Pending::Kind::start, std::nullopt};
  attemptId_.clear();
  startScope_.cancelAll();
  startScope_.spawn(sendStart(std::move(request)));
}

Task<protocol::Answer> TunneldSession::ask(protocol::Request request) {
  // Futures bound to locals before awaiting: GCC 12 destroys some temporaries of a co_await
  // expression twice.
  Future<protocol::Answer> answer = requestWorker_->start(loop_, [path = socketPath_, request = std::move(request)] {
    // A start sets up the interface, routes and DNS before it answers.
    return TunneldClient(path).ask(request, std::chrono::seconds(30));
  });
  co_return co_await answer;
}

namespace {

std::optional<std::uint64_t> sequenceIn(const protocol::Answer& answer) {
  const std::string* text = answer.fields.find("seq");
  if (text == nullptr || text->empty() || text->size() > 19 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

}  // namespace

Task<void> TunneldSession::sendStart(protocol::StartRequest request) {
  std::optional<std::filesystem::path> record = lastErrorFile();
  if (record) {
    Future<void> removed = requestWorker_->start(loop_, [file = *record] {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    });
    co_await removed;
  }
  if (request.killSwitch && !killSwitchServiceUrls_.empty()) {
    // Resolved now, while names still resolve: once blocked, only these addresses are reachable.
    Future<std::vector<tunneld::FirewallEndpoint>> resolved =
        requestWorker_->start(loop_, [urls = killSwitchServiceUrls_] { return killSwitchAllowancesFor(urls); });
    request.killSwitchAllow = co_await resolved;
  }
  std::optional<std::string> refusal;
  std::optional<std::uint64_t> sequence;
  try {
    Task<protocol::Answer> asked = ask(std::move(request));
    protocol::Answer answer = co_await std::move(asked);
    sequence = sequenceIn(answer);
    if (answer.ok()) {
      if (const std::string* attempt = answer.fields.find("attempt_id")) attemptId_ = *attempt;
    } else if (answer.errnoValue == EACCES) {
      refusal = kServiceNotAllowed;
    } else {
      refusal = answer.message;
    }
  } catch (const TunneldUnavailable& error) {
    refusal = tunneldUnavailableError(error.errnoValue(), error.what()).localizedDescription();
  } catch (const protocol::ProtocolError& error) {
    refusal = std::string("The tunnel service gave an answer that could not be read: ") + error.what();
  }
  if (refusal) {
    Task<void> written = writeLastError("host-" + std::to_string(loop_.wallNowEpochSeconds()), *refusal);
    co_await std::move(written);
  }
  // Only the latest request of ours decides what shows; a stop that came meanwhile stays.
  if (!pending_ || pending_->kind != Pending::Kind::start || pending_->sequence) co_return;
  if (sequence) {
    pending_->sequence = sequence;
    settlePending();
  } else {
    pending_.reset();
  }
}

void TunneldSession::stop(const std::string& profileIdentifier, StopBlock block) {
  if (!profileIdentifier.empty() && owner_ && *owner_ != profileIdentifier) return;
  // A start still being prepared would go out after this stop and bring the tunnel up again.
  startScope_.cancelAll();
  pending_ = Pending{Pending::Kind::stop, std::nullopt};
  scope_.spawn([](TunneldSession& self, StopBlock keep) -> Task<void> {
    std::optional<std::uint64_t> sequence;
    // A stop never fails: a service that is gone has no tunnel to stop.
    try {
      Task<protocol::Answer> asked = self.ask(protocol::StopRequest{keep == StopBlock::keep});
      protocol::Answer answer = co_await std::move(asked);
      if (!answer.ok()) diagnostic("brem-tunneld refused the stop: " + answer.message);
      sequence = sequenceIn(answer);
    } catch (const std::exception& error) {
      diagnostic(std::string("brem-tunneld could not be asked to stop: ") + error.what());
    }
    if (!self.pending_ || self.pending_->kind != Pending::Kind::stop || self.pending_->sequence) co_return;
    if (sequence) {
      self.pending_->sequence = sequence;
      self.settlePending();
    } else {
      self.pending_.reset();
    }
  }(*this, block));
}

void TunneldSession::forget(const std::string& profileIdentifier) {
  if (owner_ && *owner_ == profileIdentifier) {
    stop(profileIdentifier);
    owner_.reset();
  }
}

void TunneldSession::settlePending() {
  if (pending_ && pending_->sequence && mirror_.reachable && mirror_.sequence >= *pending_->sequence) {
    pending_.reset();
  }
}

Task<void> TunneldSession::watch() {
  for (;;) {
    Future<int> ended = runWatch();
    int why = co_await ended;
    mirror_.reachable = false;
    held_.reset();  // a push of a service that is gone says nothing any more
    // An older service does not know the watch (EINVAL); a newer one refuses this version.
    unreachable_ = why == EPROTONOSUPPORT || why == EINVAL
                       ? std::optional<std::string>(
                             "The BREM VPN tunnel service is a different version from this program. Install the "
                             "same version of both (`sudo apt-get install --only-upgrade brem-vpn`), then restart "
                             "the service with `sudo systemctl restart brem-tunneld`.")
                       : std::optional<std::string>(tunneldUnavailableError(why, {}).localizedDescription());
    // The service is gone: whatever of ours was on its way has no answer to wait for.
    pending_.reset();
    co_await sleepFor(loop_, kUnreachableRetry);
  }
}

Future<int> TunneldSession::runWatch() {
  // Not held as pending work of the loop: a watch is no answer on its way, and holding it
  // would stop a mock-time loop's clock for as long as the tunnel is quiet.
  Completer<int> completer(loop_);
  Future<int> ended = completer.future();
  auto job = [&loop = loop_, client = watchClient_, pushes = scope_.poster(), self = this,
              completer = std::move(completer)]() mutable {
    int why = ECONNRESET;
    try {
      client->watch([&](protocol::Answer answer) {
        // Runs on the loop only while the session exists.
        pushes.post([self, answer = std::move(answer)] { self->follow(answer); });
      });
    } catch (const TunneldUnavailable& error) {
      why = error.errnoValue();
    } catch (const protocol::ProtocolError&) {
      why = EPROTO;
    }
    loop.post([completer = std::move(completer), why]() mutable { completer.complete(why); });
  };
  watchWorker_->submit(std::make_shared<decltype(job)>(std::move(job)));
  return ended;
}

TunneldMirror tunneldMirrorFrom(const protocol::Answer& pushed, std::uint64_t previousSequence) {
  TunneldMirror next;
  next.reachable = true;
  if (const std::string* state = pushed.fields.find("state")) next.state = *state;
  next.status = statusIn(pushed).value_or(TunnelStatus::invalid);
  const std::string* blocking = pushed.fields.find("blocking");
  next.blocking = blocking != nullptr && *blocking == "1";
  const std::string* busy = pushed.fields.find("busy");
  next.busy = busy != nullptr && *busy == "1";
  if (const std::string* cause = pushed.fields.find("cause"); cause != nullptr && !cause->empty()) next.cause = *cause;
  next.sequence = sequenceIn(pushed).value_or(previousSequence);
  return next;
}

void TunneldSession::follow(const protocol::Answer& pushed) {
  TunneldMirror next = tunneldMirrorFrom(pushed, mirror_.sequence);
  if (recording_) {
    // The fall's record is still being written; what came after shows once it is there.
    held_ = std::move(next);
    return;
  }
  bool fellIntoError = next.state == "error" && next.cause && (mirror_.state != "error" || mirror_.cause != next.cause);
  if (!fellIntoError) {
    show(std::move(next));
    return;
  }
  // The record is written before anyone can read the fall: the status shows it only after.
  recording_ = true;
  held_ = std::move(next);
  std::string attempt = attemptId_.empty() ? "service-" + std::to_string(held_->sequence) : attemptId_;
  scope_.spawn([](TunneldSession& self, std::string attemptId, std::string cause) -> Task<void> {
    Task<void> written = self.writeLastError(std::move(attemptId), std::move(cause));
    co_await std::move(written);
    self.recording_ = false;
    if (self.held_) {
      TunneldMirror shown = std::move(*self.held_);
      self.held_.reset();
      self.show(std::move(shown));
    }
  }(*this, std::move(attempt), *held_->cause));
}

void TunneldSession::show(TunneldMirror next) {
  // Every change of the tunnel's state (up, down, a new start on the relay) or of its block may
  // move the machine's routes: connections opened before must not carry a request after.
  if (next.state != mirror_.state || next.blocking != mirror_.blocking) RouteChanges::process().announce();
  mirror_ = std::move(next);
  unreachable_.reset();
  settlePending();
}

Task<void> TunneldSession::writeLastError(std::string attemptId, std::string message) {
  std::optional<std::filesystem::path> file = lastErrorFile();
  if (!file) co_return;
  std::string text = attemptId + "\n" + message;
  if (text.back() != '\n') text += '\n';
  try {
    Future<void> written =
        requestWorker_->start(loop_, [file = *file, text = std::move(text)] { AtomicFile::writeNow(file, text); });
    co_await written;
  } catch (const std::exception& error) {
    diagnostic(std::string("The tunnel's last error could not be recorded: ") + error.what());
  }
}

std::optional<std::filesystem::path> TunneldSession::lastErrorFile() const {
  auto container = appGroup_.containerPath(contract::kAppGroupIdentifier);
  if (!container) return std::nullopt;
  return *container / contract::kLastErrorFileName;
}

Task<std::optional<ByteBuffer>> TunneldSession::providerMessage(ByteBuffer message) {
  protocol::Answer answer;
  try {
    Task<protocol::Answer> asked = ask(protocol::ProviderMessageRequest{std::move(message)});
    answer = co_await std::move(asked);
  } catch (const TunneldUnavailable& error) {
    throw tunneldUnavailableError(error.errnoValue(), error.what());
  } catch (const protocol::ProtocolError& error) {
    throw tunneldUnavailableError(EPROTO, error.what());
  }
  if (answer.errnoValue == EACCES) throw tunneldUnavailableError(EACCES, answer.message);
  if (!answer.ok()) throw HostError(kTunneldErrorDomain, answer.errnoValue, answer.message);
  if (!answer.fields.has("reply")) co_return std::nullopt;
  std::string text = answer.fields.joinedLines("reply");
  co_return ByteBuffer(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------
// TunneldConnection

TunnelStatus TunneldConnection::status() const {
  auto session = session_.lock();
  if (removed_ || !session) return TunnelStatus::invalid;
  return session->statusFor(identifier_);
}

void TunneldConnection::startTunnel() {
  auto session = session_.lock();
  if (removed_ || !session) {
    throw HostError(kTunneldErrorDomain, ESTALE, "The VPN configuration is stale: it is no longer in the preferences.");
  }
  session->start(identifier_, providerConfiguration_);
}

TunnelCondition TunneldConnection::condition() const {
  auto session = session_.lock();
  if (removed_ || !session) return {};
  return session->condition();
}

void TunneldConnection::stopTunnel(StopBlock block) {
  if (auto session = session_.lock()) session->stop(identifier_, block);
}

Task<std::optional<ByteBuffer>> TunneldConnection::sendProviderMessage(ByteBuffer message) {
  auto session = session_.lock();
  if (removed_ || !session) {
    throw HostError(kTunneldErrorDomain, ESTALE, "The VPN session is not available: the profile was removed.");
  }
  // Run in the session's scope and not held here, so the session still ends with its store.
  Task<std::optional<ByteBuffer>> reply = session->scope().run(session->providerMessage(std::move(message)));
  session.reset();
  co_return co_await std::move(reply);
}

}  // namespace brem
