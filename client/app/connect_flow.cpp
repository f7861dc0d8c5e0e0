/*
 * Brings a tunnel up by asking the API for a peer and then starting the host's tunnel, falling
 * back through a profile reset and TCP when a try fails. The tries share one set of keys and two
 * prepared configurations, so recovery never provisions again. Inside the flow failures travel as
 * exceptions, and the type of the first one picks the recovery path; runConnectFlow turns what is
 * left into a message. The screen's connect and disconnect run inside runBusy and write their
 * results to the shared context.
 */
#include "client/app/connect_flow.h"

#include <exception>

#include "client/api/brem_api.h"
#include "client/app/api_session.h"
#include "client/app/connect_error_classifier.h"
#include "client/api/provision_answer_validation.h"
#include "client/app/region_catalog.h"
#include "client/app/tunnel_status_reader.h"
#include "client/vpn/wg_quick_config.h"
#include "client/models/json_text_form.h"
#include "crypto/pq_hybrid_kex.h"
#include "crypto/wireguard_keys.h"
#include "runtime/errors.h"

namespace brem {
namespace {

// What one connect attempt made and every one of its tries reuses.
struct ConnectAttempt {
  std::string regionLabel;
  std::string resolvedRegion;
  std::string tcpEndpoint;
  std::string directConfig;
  // Same keys and addresses as directConfig, but the peer endpoint is kLoopbackPeerEndpoint; the
  // TCP tries use this one.
  std::string loopbackConfig;
  bool tcpMode = false;
  bool killSwitchEnabled = true;
  bool autoConnectEnabled = false;
  // When null, "start" is sent without the closed check and without a pending future to wait on.
  std::shared_ptr<TunnelStartGate> starts;
};

enum class Transport { direct, tcp };

// The parameters are taken by value so that they live in the coroutine's frame while the reply is
// awaited.
Task<void> invokeIgnoringReply(MethodChannel channel, std::string method, Value arguments = {}) {
  co_await channel.invokeMethod(std::move(method), std::move(arguments));
}

// "start" with the map the host expects, keys in this order; the reply's value is ignored.
Task<void> startWireGuardTunnel(MethodChannel tunnel, ConnectAttempt attempt, Transport transport) {
  const bool overTcp = transport == Transport::tcp;
  ValueMap arguments{
      {"config", Value(overTcp ? attempt.loopbackConfig : attempt.directConfig)},
      {"regionLabel", Value(attempt.regionLabel)},
      {"killSwitchEnabled", Value(attempt.killSwitchEnabled)},
      {"autoConnectEnabled", Value(attempt.autoConnectEnabled)},
  };
  // The key is left out rather than sent empty, so the host gets it only for a TCP try with a
  // known endpoint.
  if (overTcp && !attempt.tcpEndpoint.empty()) arguments.set("transportTcpEndpoint", Value(attempt.tcpEndpoint));
  if (!attempt.starts) {
    co_await invokeIgnoringReply(tunnel, "start", Value(std::move(arguments)));
    co_return;
  }
  // Checked before each start, retries included: once the gate is closed, a later try of the same
  // attempt throws here instead of raising a tunnel after the session. Nothing suspends between
  // this check and the store to pending, so the gate cannot close in between on the loop thread.
  if (attempt.starts->closed) throw StateError("The session ended before the tunnel was started.");
  // Left without completing, whatever the answer, it breaks: the waiting sign-out goes on.
  Completer<void> answered(tunnel.messenger().loop());
  // Must be stored before "start" is sent, or a sign-out running during the call would find
  // nothing to wait for.
  attempt.starts->pending = answered.future();
  co_await invokeIgnoringReply(tunnel, "start", Value(std::move(arguments)));
  answered.complete();
}

// Both steps throw on failure, and provisionAndStart tells them apart by exception type, so
// nothing is caught here.
Task<void> startThenWait(EventLoop& loop, MethodChannel tunnel, ConnectAttempt attempt, Transport transport,
                         Duration wait) {
  co_await startWireGuardTunnel(tunnel, attempt, transport);
  co_await waitForTunnelConnected(loop, tunnel, wait);
}

// For the retries, where only success matters: the reason for the failure is dropped, and the
// caller keeps the first try's failure for the message.
Task<bool> startThenWaitSucceeds(EventLoop& loop, MethodChannel tunnel, ConnectAttempt attempt, Transport transport,
                                 Duration wait) {
  try {
    co_await startThenWait(loop, tunnel, std::move(attempt), transport, wait);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// A clean profile and the configured transport again; in UDP mode TCP right after it.
Task<bool> retryTunnelAfterProfileReset(EventLoop& loop, MethodChannel tunnel, ConnectAttempt attempt) {
  // The old tunnel is taken down first, so that the profile is not reset under a running one.
  co_await stopAndWaitQuietly(loop, tunnel);
  bool reset = true;
  try {
    co_await tunnel.invokeMethod("resetProfile");
  } catch (const std::exception&) {
    reset = false;
  }
  // Without a reset profile a new start would only repeat the failed try, so the retry ends here
  // and counts as failed.
  if (!reset) co_return false;
  co_await sleepFor(loop, kProfileResetPause);
  if (attempt.tcpMode) co_return co_await startThenWaitSucceeds(loop, tunnel, attempt, Transport::tcp, kLongConnectWait);
  if (co_await startThenWaitSucceeds(loop, tunnel, attempt, Transport::direct, kDefaultConnectWait)) co_return true;
  // The failed direct try may still be coming up; it is stopped before TCP starts with the other
  // configuration.
  co_await stopAndWaitQuietly(loop, tunnel);
  co_return co_await startThenWaitSucceeds(loop, tunnel, attempt, Transport::tcp, kLongConnectWait);
}

// The text form of a member of the public configuration's "pq" map; "" when absent or null.
std::string memberText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // A member that is not a string is turned into its text instead of raising a type error here.
  return jsonTextForm(*it);
}

ConnectOutcome connectedTo(std::string region) { return ConnectOutcome{std::move(region), std::nullopt}; }

// Provisioning and the tries; failures that end the attempt escape as exceptions.
Task<ConnectOutcome> provisionAndStart(ConnectRequest request) {
  EventLoop& loop = request.loop;
  MethodChannel tunnel = request.tunnel;
  // Capturing the request by reference holds because it is a by-value parameter, kept in this
  // coroutine's frame until the flow ends.
  auto callApi = [&request]<typename T>(ApiCall<T> call) {
    return withApi<T>(request.auth, request.http, request.apiBaseUrl, std::move(call));
  };

  // A fresh key pair for each attempt. The public half goes to the API, the private half only into
  // the configurations, and the tries must keep this pair because the peer is provisioned for it.
  WireGuardKeys keys = WireGuardKeys::generate();
  // Both stay empty when PQ is off: the public configuration is not fetched, and the tunnel
  // configuration is built without a preshared key.
  std::optional<PqProvisionParams> pq;
  std::optional<std::string> presharedKey;
  if (request.pqEnabled) {
    ApiCall<Json> fetchConfig = [](BremApi api) { return api.getPublicConfig(); };
    Json publicConfig = co_await callApi(fetchConfig);
    auto pqConfig = publicConfig.find("pq");
    if (pqConfig == publicConfig.end() || !pqConfig->is_object()) throw StateError("PQ config missing from API");
    std::string serverX25519 = memberText(*pqConfig, "apiX25519PublicKeyB64");
    std::string serverMlKem = memberText(*pqConfig, "apiMlKemPublicKeyB64");
    // memberText gives "" for a missing, null or empty member, so this one test covers all three.
    if (serverX25519.empty() || serverMlKem.empty()) throw StateError("PQ public keys missing");
    // Has to come before provisioning: the client's public key and the ciphertext travel with that
    // request, while the derived preshared key stays here for the configuration.
    PqHybridKexResult kex = PqHybridKex::derivePresharedKey(serverX25519, serverMlKem, request.pqHkdfSalt);
    presharedKey = std::move(kex.presharedKeyB64);
    pq = PqProvisionParams{std::move(kex.clientX25519PublicKeyB64), std::move(kex.kemCiphertextB64)};
  }

  ApiCall<Json> provision = [publicKey = keys.publicKeyB64, region = request.region, pq](BremApi api) {
    return api.provisionWireGuard(publicKey, kDesktopDeviceName, region, RegionChoice::honourRequested, pq);
  };
  Json answer = co_await callApi(provision);
  const ProvisionedPeer peer = readProvisionAnswer(answer, request.region);

  const WgQuickValues values{keys.privateKeyB64, peer.assignedIp, peer.dns, peer.serverPublicKey, presharedKey};
  ConnectAttempt attempt;
  attempt.resolvedRegion = peer.resolvedRegion;
  // The label follows the region the answer resolved to, which may differ from the one requested.
  attempt.regionLabel = formatRegionLabel(resolveServerVisual(request.regions, peer.resolvedRegion, peer.resolvedRegion));
  attempt.tcpEndpoint = tcpEndpointFor(peer.endpoint);
  attempt.directConfig = buildWgQuick(values, peer.endpoint);
  attempt.loopbackConfig = buildWgQuick(values, kLoopbackPeerEndpoint);
  attempt.tcpMode = request.tcpMode;
  attempt.killSwitchEnabled = request.killSwitchEnabled;
  attempt.autoConnectEnabled = request.autoConnectEnabled;
  attempt.starts = request.starts;
  const Transport configured = attempt.tcpMode ? Transport::tcp : Transport::direct;

  // The configured transport first.
  std::exception_ptr waitFailure;
  bool timedOut = false;
  std::optional<std::string> startRefusal;
  // The handlers only record the failure, because C++ does not allow co_await inside a catch block
  // and every recovery step has to await. Exception types not listed here leave the flow without a
  // retry.
  try {
    co_await startThenWait(loop, tunnel, attempt, configured, kDefaultConnectWait);
  } catch (const ChannelError& refusal) {
    // An absent message becomes "" so that startRefusal is still set; the tests below ask whether
    // it has a value, not whether it has text.
    startRefusal = refusal.message().value_or("");
  } catch (const ConnectTimeoutError&) {
    timedOut = true;
    waitFailure = std::current_exception();
  } catch (const StateError&) {
    waitFailure = std::current_exception();
  }
  if (!waitFailure && !startRefusal) co_return connectedTo(attempt.resolvedRegion);

  // The host refused "start": only the profile-reset retry, then the reason in words.
  if (startRefusal) {
    const bool recovered = co_await retryTunnelAfterProfileReset(loop, tunnel, attempt);
    if (recovered) co_return connectedTo(attempt.resolvedRegion);
    std::string friendly = co_await friendlyTunnelStartError(tunnel, *startRefusal);
    // The reason is returned as an outcome, not thrown, so runConnectFlow passes these words on
    // unchanged.
    co_return ConnectOutcome{std::nullopt, std::move(friendly)};
  }

  // The tunnel did not come up: after a time-out a clean profile, then in UDP mode plain TCP.
  if (timedOut) {
    // In UDP mode, if every wait runs out, the connect waits are 12 s direct, 12 s direct again,
    // 18 s TCP and a last 18 s TCP below, 60 s in all, with the stops and the reset pause on top.
    const bool recovered = co_await retryTunnelAfterProfileReset(loop, tunnel, attempt);
    if (recovered) co_return connectedTo(attempt.resolvedRegion);
    // Reports the first time-out; the retry's own failure was already reduced to false.
    if (attempt.tcpMode) std::rethrow_exception(waitFailure);
  }
  co_await stopAndWaitQuietly(loop, tunnel);
  // Reached in TCP mode only for a wait failure other than a time-out. There is no other transport
  // left, so the tunnel is stopped and that failure is reported.
  if (attempt.tcpMode) std::rethrow_exception(waitFailure);
  // The last try: its failure goes to runConnectFlow and replaces the first one in the message.
  co_await startThenWait(loop, tunnel, attempt, Transport::tcp, kLongConnectWait);
  co_return connectedTo(attempt.resolvedRegion);
}

Task<void> connectAndApply(HomeContext& home) {
  // Positional initialisation, so the order must match the fields of ConnectRequest; the four
  // neighbouring flags are all bool, and swapping two would still compile.
  ConnectRequest request{home.loop,
                         home.auth,
                         home.http,
                         home.tunnel,
                         home.settings.apiBaseUrl,
                         home.settings.pqHkdfSalt,
                         home.resolveProvisionRegion(),
                         home.state.regions,
                         home.state.pqEnabled,
                         home.state.tcpMode,
                         home.state.killSwitchEnabled,
                         home.state.autoConnectEnabled,
                         home.starts};
  ConnectOutcome outcome = co_await runConnectFlow(std::move(request));
  if (outcome.connectedRegion) {
    // Set before the reading is applied, so that a tunnel already down again is put back to
    // disconnected and Auto by applyTunnelReading.
    home.state.connected = true;
    home.state.connectedRegionId = std::move(*outcome.connectedRegion);
    // The wait accepts connected and reconnecting alike; the screen promises protection only
    // for the first, so it needs to know which one it is.
    NativeTunnelStatus reading = co_await readNativeTunnelStatus(home.tunnel);
    applyTunnelReading(home, reading);
  }
  // Overwrites the message on success too, where nothing clears it. No cause is lost: busy is
  // still on, so applyTunnelReading has left it for a later reading.
  home.state.message = std::move(outcome.message);
}

// The result goes through a reference because runBusy swallows failures and returns nothing. The
// flag lives in the frame of disconnectWireGuard, which awaits this task to its end.
Task<void> stopAndMarkDown(HomeContext& home, bool& stopped) {
  co_await home.tunnel.invokeMethod("stop");
  NativeTunnelStatus last = co_await waitForTunnelDisconnected(home.loop, home.tunnel);
  applyTunnelReading(home, last);
  // Also when the tunnel still reads up after the wait: the next sync corrects it.
  home.state.connected = false;
  home.state.connectedRegionId = kAutoRegion;
  // Stays on screen because runBusy clears the message before the body and afterwards writes it
  // only on failure.
  if (last.isBlocked()) home.state.message = home_text::kStillBlocked;
  stopped = last.isStopped();
}

}  // namespace

Task<ConnectOutcome> runConnectFlow(ConnectRequest request) {
  std::exception_ptr failure;
  try {
    // Awaited inside the try, not just returned, so that failures raised after a suspension are
    // caught as well.
    co_return co_await provisionAndStart(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ConnectOutcome{std::nullopt, displayFormOf(failure)};
}

Task<void> connectWireGuard(HomeContext& home) { return runBusy(home, connectAndApply(home)); }

Task<bool> disconnectWireGuard(HomeContext& home) {
  // Stays false when "stop" is refused, since stopAndMarkDown then throws before setting it.
  bool stopped = false;
  co_await runBusy(home, stopAndMarkDown(home, stopped));
  co_return stopped;
}

Task<void> stopAndWaitQuietly(EventLoop& loop, MethodChannel tunnel) {
  try {
    co_await tunnel.invokeMethod("stop");
  } catch (const std::exception&) {
  }
  // Runs even when "stop" was refused, as the tunnel may be going down anyway. Only the call above
  // is guarded; an exception from this wait would reach the caller.
  co_await waitForTunnelDisconnected(loop, tunnel);
}

}  // namespace brem
