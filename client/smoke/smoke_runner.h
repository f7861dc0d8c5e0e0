#pragma once
// SmokeRunner: the unattended self-check of a built application. It signs in with credentials
// from the environment, checks that the account may connect, provisions a peer, brings the
// tunnel up through the host's tunnel channel, checks that traffic flows and whether the public
// address changed, takes the tunnel down and returns the process exit code.
//
// Environment (read through the injected getter, once per run):
//   ZORIVER_SMOKE_EMAIL     account e-mail, trimmed          } either missing or empty:
//   ZORIVER_SMOKE_PASSWORD  account password, as given       } exit code 2, no network at all
//   ZORIVER_SMOKE_REGION    region to provision, trimmed; "europe-west3" when unset
// (ZORIVER_SMOKE_TEST is the root's business: it decides whether a runner is started.)
//
// Exit codes: 0 passed, 1 failed, 2 missing credentials. Every event is one line beginning
// "[SMOKE] " handed to the line sink (default: standard error, flushed at once). A failure is a
// single "[SMOKE] FAIL: <error>" line followed by a best-effort "stop" of the tunnel.
//
// Values from the provisioning answer end up in a configuration text that a privileged tunnel
// provider acts on, so each must be exactly what its field is (an IPv4 address, host:port or
// [IPv6]:port, a 32-byte base64 key, an IP address); anything else fails the run with a
// "Provision response ..." message before the host is asked to start anything.
//
// Threading and lifetime: use on the loop's thread. `run` never throws; the runner, the
// controller, the HTTP client and the messenger must outlive the task it returns. All waits
// and time-outs are loop time (MockTimeEventLoop in tests).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/brem_api.h"
#include "client/auth/auth_controller.h"
#include "runtime/binary_messenger.h"
#include "runtime/build_settings.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"

namespace brem {

namespace smoke {
inline constexpr const char* kTestVariable = "ZORIVER_SMOKE_TEST";
inline constexpr const char* kEmailVariable = "ZORIVER_SMOKE_EMAIL";
inline constexpr const char* kPasswordVariable = "ZORIVER_SMOKE_PASSWORD";
inline constexpr const char* kRegionVariable = "ZORIVER_SMOKE_REGION";
inline constexpr const char* kDefaultRegion = "europe-west3";
// The peer endpoint of the TCP retry: the host's loopback end of the TCP transport.
inline constexpr const char* kLoopbackPeerEndpoint = "127.0.0.1:51821";

inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitMissingCredentials = 2;

inline constexpr std::chrono::seconds kConnectWait{18};
// A tunnel still "connecting" this long after the start, while the provider already holds its
// runtime configuration, counts as connected: some systems keep reporting 2 for a while.
inline constexpr std::chrono::seconds kConnectingCountsAsConnectedAfter{3};
inline constexpr std::chrono::seconds kDisconnectWait{8};
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::chrono::seconds kOutsideCheckTimeout{8};
}  // namespace smoke

// Reads one variable of this process's environment; nothing when unset.
using EnvironmentGetter = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> readProcessEnvironment(const char* name);

// Receives one complete line (with its "[SMOKE] " prefix, without the line feed).
using SmokeLineSink = std::function<void(std::string_view line)>;
// Writes the line and a line feed to standard error and flushes.
void writeSmokeLineToStandardError(std::string_view line);

class SmokeRunner {
 public:
  SmokeRunner(EventLoop& loop, HttpClient& http, BuildSettings settings, BinaryMessenger& clientMessenger,
              EnvironmentGetter environment = readProcessEnvironment,
              SmokeLineSink writeLine = writeSmokeLineToStandardError);
  SmokeRunner(const SmokeRunner&) = delete;
  SmokeRunner& operator=(const SmokeRunner&) = delete;

  // The whole check; completes with the exit code (0, 1 or 2) and never fails.
  Task<int> run(AuthController& controller);

  // The host part of a peer endpoint: "[v6]:port" gives "v6", "host:port" gives "host".
  // Throws StateError "Endpoint empty" for a blank text and "Endpoint format invalid: <endpoint
  // as received>" when there is no port.
  [[nodiscard]] static std::string extractEndpointHost(const std::string& endpoint);

 private:
  Task<void> checkSignedInConnectAndDisconnect(AuthController& controller, std::string email, std::string password,
                                               std::string region);
  Task<void> ensureSignedIn(AuthController& controller, std::string email, std::string password);
  Task<void> connectOnce(BremApi api, std::string region);
  Task<void> waitForTunnelConnected();
  Task<bool> hasRuntimeTunnelConfig();
  Task<void> waitForTunnelDisconnected();
  Task<int> tunnelStatus();
  Task<std::string> publicIp();
  Task<void> assertHttpOk();
  void writeLine(const std::string& line) const;

  EventLoop& loop_;
  HttpClient& http_;
  BuildSettings settings_;
  MethodChannel tunnel_;
  EnvironmentGetter environment_;
  SmokeLineSink writeLine_;
};

}  // namespace brem
