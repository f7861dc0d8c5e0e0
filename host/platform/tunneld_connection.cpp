#include "host/platform/tunneld_connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/core/provider_contract.h"
#include "runtime/atomic_file.h"
#include "runtime/diagnostics.h"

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

TunneldSession::TunneldSession(EventLoop& loop, std::filesystem::path socketPath, const AppGroupContainer& appGroup,
                               int watchWaitMilliseconds)
    : loop_(loop),
      socketPath_(std::move(socketPath)),
      appGroup_(appGroup),
      watchWaitMilliseconds_(watchWaitMilliseconds),
      watchClient_(std::make_shared<TunneldClient>(socketPath_)),
      watchWorker_(std::make_unique<WorkerThread>()),
      requestWorker_(std::make_unique<WorkerThread>()) {
  scope_.spawn(watch());
}

TunneldSession::~TunneldSession() {
  // A parked status request would hold the watch worker's join for up to a second.
  watchClient_->cancel();
}

TunnelStatus TunneldSession::statusFor(const std::string& profileIdentifier) const {
  if (owner_ && *owner_ != profileIdentifier) return TunnelStatus::disconnected;
  if (startInFlight_) return TunnelStatus::connecting;
  return serviceStatus_;
}

void TunneldSession::start(const std::string& profileIdentifier, const std::optional<ValueMap>& configuration) {
  protocol::StartRequest request = tunneldStartRequest(configuration);
  std::error_code error;
  // A folder the user may not enter still means the service is there (the answer will say).
  if (!std::filesystem::exists(socketPath_, error) && error.value() != EACCES) {
    throw tunneldUnavailableError(ENOENT, "No socket at " + socketPath_.string());
  }
  ++generation_;
  owner_ = profileIdentifier;
  startInFlight_ = true;
  stopRequested_ = false;
  attemptId_.clear();
  scope_.spawn(sendStart(std::move(request), generation_));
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

Task<void> TunneldSession::sendStart(protocol::StartRequest request, std::uint64_t generation) {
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
  try {
    Task<protocol::Answer> asked = ask(std::move(request));
    protocol::Answer answer = co_await std::move(asked);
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
  if (generation != generation_) co_return;
  startInFlight_ = false;
  if (refusal) {
    serviceStatus_ = TunnelStatus::disconnected;
  } else if (!isStartedStatus(serviceStatus_)) {
    serviceStatus_ = TunnelStatus::connecting;
  }
}

void TunneldSession::stop(const std::string& profileIdentifier) {
  if (owner_ && *owner_ != profileIdentifier) return;
  ++generation_;
  startInFlight_ = false;
  stopRequested_ = true;
  if (isStartedStatus(serviceStatus_)) serviceStatus_ = TunnelStatus::disconnecting;
  scope_.spawn([](TunneldSession& self) -> Task<void> {
    // A stop never fails: a service that is gone has no tunnel to stop.
    try {
      Task<protocol::Answer> asked = self.ask(protocol::StopRequest{});
      protocol::Answer answer = co_await std::move(asked);
      if (!answer.ok()) diagnostic("brem-tunneld refused the stop: " + answer.message);
    } catch (const std::exception& error) {
      diagnostic(std::string("brem-tunneld could not be asked to stop: ") + error.what());
    }
  }(*this));
}

void TunneldSession::forget(const std::string& profileIdentifier) {
  if (owner_ && *owner_ == profileIdentifier) {
    stop(profileIdentifier);
    owner_.reset();
  }
}

Task<void> TunneldSession::watch() {
  for (;;) {
    std::uint64_t generation = generation_;
    int from = static_cast<int>(rawValue(serviceStatus_));
    std::optional<TunnelStatus> seen;
    try {
      Future<protocol::Answer> asked = askWatch(from);
      protocol::Answer answer = co_await asked;
      if (answer.ok()) seen = statusIn(answer);
    } catch (const TunneldUnavailable&) {
    } catch (const protocol::ProtocolError&) {
    }
    if (!seen) {
      if (generation == generation_ && !startInFlight_) serviceStatus_ = TunnelStatus::disconnected;
      co_await sleepFor(loop_, kUnreachableRetry);
      continue;
    }
    if (generation != generation_) continue;
    Task<void> followed = follow(*seen);
    co_await std::move(followed);
  }
}

Future<protocol::Answer> TunneldSession::askWatch(int from) {
  // Not held as pending work of the loop: a parked status request is no answer on its way, and
  // holding it would stop a mock-time loop's clock for as long as the tunnel is quiet.
  Completer<protocol::Answer> completer(loop_);
  Future<protocol::Answer> answer = completer.future();
  auto job = [&loop = loop_, client = watchClient_, from, wait = watchWaitMilliseconds_,
              completer = std::move(completer)]() mutable {
    try {
      protocol::Answer result = client->ask(protocol::StatusRequest{from, wait});
      loop.post([completer = std::move(completer), result = std::move(result)]() mutable {
        completer.complete(std::move(result));
      });
    } catch (...) {
      loop.post([completer = std::move(completer), error = std::current_exception()] { completer.completeError(error); });
    }
  };
  watchWorker_->submit(std::make_shared<decltype(job)>(std::move(job)));
  return answer;
}

Task<void> TunneldSession::follow(TunnelStatus seen) {
  bool fell = (isStartedStatus(serviceStatus_) || serviceStatus_ == TunnelStatus::disconnecting) &&
              (seen == TunnelStatus::disconnected || seen == TunnelStatus::invalid);
  if (fell && !stopRequested_ && !startInFlight_) {
    std::uint64_t generation = generation_;
    std::string attempt = attemptId_;
    try {
      Task<protocol::Answer> asked = ask(protocol::LastErrorRequest{});
      protocol::Answer last = co_await std::move(asked);
      const std::string* attemptId = last.fields.find("attempt_id");
      // Only this attempt's record: an older one of the same user is not why this one fell.
      if (last.ok() && attemptId != nullptr && (attempt.empty() || *attemptId == attempt)) {
        Task<void> written = writeLastError(*attemptId, last.fields.joinedLines("last_error"));
        co_await std::move(written);
      }
    } catch (const std::exception& error) {
      diagnostic(std::string("brem-tunneld's last error could not be read: ") + error.what());
    }
    if (generation != generation_) co_return;
  }
  serviceStatus_ = seen;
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

void TunneldConnection::stopTunnel() {
  if (auto session = session_.lock()) session->stop(identifier_);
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
