#include "client/smoke/smoke_runner.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "contract/native_channels.h"
#include "client/vpn/wg_quick_config.h"
#include "client/core/text.h"
#include "client/models/json_text_form.h"
#include "client/smoke/provisioned_peer.h"
#include "crypto/wireguard_keys.h"
#include "runtime/errors.h"
#include "runtime/json.h"

namespace brem {

namespace {

constexpr int kStatusInvalid = 0;
constexpr int kStatusDisconnected = 1;
constexpr int kStatusConnecting = 2;
constexpr int kStatusConnected = 3;
constexpr int kStatusReasserting = 4;
constexpr int kStatusDisconnecting = 5;

std::string withQuery(const std::string& url, const char* query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

std::optional<std::string> readProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void writeSmokeLineToStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

SmokeRunner::SmokeRunner(EventLoop& loop, HttpClient& http, BuildSettings settings, BinaryMessenger& clientMessenger,
                         EnvironmentGetter environment, SmokeLineSink writeLine)
    : loop_(loop),
      http_(http),
      settings_(std::move(settings)),
      tunnel_(clientMessenger, channels::kTunnel),
      environment_(std::move(environment)),
      writeLine_(std::move(writeLine)) {}

void SmokeRunner::writeLine(const std::string& line) const { writeLine_("[SMOKE] " + line); }

Task<int> SmokeRunner::run(AuthController& controller) {
  std::string email = text::trim(environment_(smoke::kEmailVariable).value_or(""));
  std::string password = environment_(smoke::kPasswordVariable).value_or("");
  std::string region = text::trim(environment_(smoke::kRegionVariable).value_or(smoke::kDefaultRegion));
  if (email.empty() || password.empty()) {
    writeLine("Missing ZORIVER_SMOKE_EMAIL/ZORIVER_SMOKE_PASSWORD env vars.");
    co_return smoke::kExitMissingCredentials;
  }
  writeLine("Starting (region=" + region + ", email=" + email + ")");

  std::exception_ptr failure;
  try {
    co_await checkSignedInConnectAndDisconnect(controller, email, std::move(password), region);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    writeLine("PASS");
    co_return smoke::kExitPassed;
  }
  // C++ exceptions carry no stack trace; the error's display form is the whole report.
  writeLine("FAIL: " + displayFormOf(failure));
  try {
    co_await tunnel_.invokeMethod("stop");
  } catch (...) {
    // The run has failed already; a stop that fails too changes nothing about the outcome.
  }
  co_return smoke::kExitFailed;
}

Task<void> SmokeRunner::checkSignedInConnectAndDisconnect(AuthController& controller, std::string email,
                                                          std::string password, std::string region) {
  co_await ensureSignedIn(controller, email, std::move(password));

  std::string idToken = co_await controller.ensureFreshIdToken(true);
  BremApi api(http_, settings_.apiBaseUrl, std::move(idToken));
  Entitlement entitlement = co_await api.getMyEntitlements();
  if (!entitlement.canConnect()) throw StateError("Entitlements are not active for " + email + ".");

  std::string before = co_await publicIp();
  writeLine("Public IP before connect: " + before);

  co_await connectOnce(api, region);
  co_await waitForTunnelConnected();

  std::string after = co_await publicIp();
  writeLine("Public IP after connect:  " + after);

  co_await assertHttpOk();

  if (!before.empty() && !after.empty() && before == after) writeLine("Warning: public IP did not change.");

  co_await tunnel_.invokeMethod("stop");
  co_await waitForTunnelDisconnected();
}

Task<void> SmokeRunner::ensureSignedIn(AuthController& controller, std::string email, std::string password) {
  // Any account already signed in will do: the check is about the tunnel, not the account.
  if (controller.state().status == AuthStatus::signedIn) co_return;
  bool signedIn = false;
  try {
    co_await controller.signIn(email, password);
    signedIn = true;
  } catch (...) {
    // Most often the account does not exist yet; registration reports any other cause.
  }
  if (!signedIn) co_await controller.registerAccount(std::move(email), std::move(password));
}

Task<void> SmokeRunner::connectOnce(BremApi api, std::string region) {
  WireGuardKeys keys = WireGuardKeys::generate();
  Json answer = co_await api.provisionWireGuard(keys.publicKeyB64, kSelfCheckDeviceName, region);

  smoke::ProvisionedPeer peer = smoke::readProvisionedPeer(answer);
  // Checked before anything starts, so a malformed endpoint fails the run here. The TCP endpoint
  // is the connect flow's: a bracketed IPv6 host stays whole.
  (void)extractEndpointHost(peer.endpoint);
  std::string tcpEndpoint = tcpEndpointFor(text::trim(peer.endpoint));
  smoke::checkProvisionedPeer(peer);

  ValueMap udpStart{{"config", smoke::tunnelConfig(keys.privateKeyB64, peer, peer.endpoint)}, {"regionLabel", region}};
  bool retryOverTcp = false;
  try {
    co_await tunnel_.invokeMethod("start", Value(std::move(udpStart)));
  } catch (const ChannelError&) {
    // The host tried and said why; a TCP retry would meet the same refusal.
    throw;
  } catch (...) {
    retryOverTcp = true;
  }
  if (!retryOverTcp) co_return;

  co_await tunnel_.invokeMethod("stop");
  co_await waitForTunnelDisconnected();
  ValueMap tcpStart{{"config", smoke::tunnelConfig(keys.privateKeyB64, peer, smoke::kLoopbackPeerEndpoint)},
                    {"transportTcpEndpoint", tcpEndpoint},
                    {"regionLabel", region}};
  co_await tunnel_.invokeMethod("start", Value(std::move(tcpStart)));
}

std::string SmokeRunner::extractEndpointHost(const std::string& endpoint) {
  std::string trimmed = text::trim(endpoint);
  if (trimmed.empty()) throw StateError("Endpoint empty");
  if (trimmed.front() == '[') {
    std::size_t close = trimmed.rfind(']');
    if (close != std::string::npos && close > 1 && close + 2 < trimmed.size()) return trimmed.substr(1, close - 1);
  }
  // Bracketed text without a usable "]:port" is read like any other endpoint.
  std::size_t colon = trimmed.rfind(':');
  if (colon != std::string::npos && colon > 0 && colon + 1 < trimmed.size()) return trimmed.substr(0, colon);
  throw StateError("Endpoint format invalid: " + endpoint);
}

Task<int> SmokeRunner::tunnelStatus() {
  Value reply = co_await tunnel_.invokeMethod("status");
  // A missing reply, or one that is no status number at all, reads as 0 (invalid).
  const std::int64_t* status = reply.asInt();
  co_return status ? static_cast<int>(*status) : kStatusInvalid;
}

Task<void> SmokeRunner::waitForTunnelConnected() {
  const TimePoint start = loop_.now();
  const TimePoint deadline = start + smoke::kConnectWait;
  int lastStatus = kStatusInvalid;
  bool activitySeen = false;
  while (loop_.now() < deadline) {
    int status = co_await tunnelStatus();
    if (status == kStatusConnecting && loop_.now() - start >= smoke::kConnectingCountsAsConnectedAfter) {
      bool configured = co_await hasRuntimeTunnelConfig();
      if (configured) co_return;
    }
    if (status == kStatusConnected || status == kStatusReasserting) co_return;
    if (status == kStatusConnecting || status == kStatusReasserting || status == kStatusDisconnecting) {
      activitySeen = true;
    }
    if (activitySeen && (status == kStatusInvalid || status == kStatusDisconnected)) {
      throw StateError("VPN failed to connect (status=" + std::to_string(status) + ").");
    }
    co_await sleepFor(loop_, smoke::kPollInterval);
    lastStatus = status;
  }
  throw StateError("VPN connect timed out (status=" + std::to_string(lastStatus) + ").");
}

Task<bool> SmokeRunner::hasRuntimeTunnelConfig() {
  Value reply;
  try {
    reply = co_await tunnel_.invokeMethod("runtimeConfig");
  } catch (...) {
    reply = Value();  // a failed call means "no configuration"
  }
  const std::string* config = reply.asString();
  co_return config && !text::trim(*config).empty();
}

Task<void> SmokeRunner::waitForTunnelDisconnected() {
  // Reaching the deadline is not an error: the caller goes on either way.
  const TimePoint deadline = loop_.now() + smoke::kDisconnectWait;
  while (loop_.now() < deadline) {
    int status = co_await tunnelStatus();
    if (status == kStatusInvalid || status == kStatusDisconnected) co_return;
    co_await sleepFor(loop_, smoke::kPollInterval);
  }
}

Task<std::string> SmokeRunner::publicIp() {
  HttpRequest request;
  request.url = withQuery(settings_.ipEchoUrl, "format=json");
  request.timeout = smoke::kOutsideCheckTimeout;
  // A missing address only disables the "did not change" comparison, so every failure is "".
  std::optional<HttpResponse> response;
  try {
    response = co_await http_.send(std::move(request));
  } catch (...) {
    response.reset();
  }
  if (!response || !response->isSuccess()) co_return "";
  Json answer = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) co_return "";
  auto ip = answer.find("ip");
  if (ip == answer.end() || ip->is_null()) co_return "";
  co_return text::trim(jsonTextForm(*ip));
}

Task<void> SmokeRunner::assertHttpOk() {
  HttpRequest request;
  request.url = settings_.traceUrl;
  request.timeout = smoke::kOutsideCheckTimeout;
  HttpResponse response = co_await http_.send(std::move(request));
  if (!response.isSuccess()) throw StateError("HTTP check failed: " + std::to_string(response.status));
  if (!text::contains(response.body, "ip=")) throw StateError("HTTP check missing ip= marker");
}

}  // namespace brem
