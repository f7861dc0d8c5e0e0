// route_change_check: one HTTP client across a real tunnel's changes, for the real-tunnel test.
// It signs in, provisions and asks the public-address echo with one CurlHttpClient (so its
// pool holds a connection opened before the tunnel), starts the tunnel through the host's
// TunneldSession, and asks the echo again as soon as the session reads connected (twice, so a
// connection opened inside the tunnel is pooled); then stops the tunnel and asks once more as
// soon as it reads disconnected. Each ask has the self-check's
// 8 s time-out. Prints one line per ask:
//   "<before|after-connect|inside|after-disconnect> <milliseconds> <address or FAIL: reason>"
// Exit code 0 when every ask answered, 1 otherwise.
//
// Usage: route_change_check TUNNELD_SOCKET EMAIL PASSWORD   (service URLs from the BREM_* settings)
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "client/api/brem_api.h"
#include "client/app/wg_quick_config.h"
#include "client/auth/firebase_auth_rest.h"
#include "client/vpn/wireguard_keys.h"
#include "host/core/provider_contract.h"
#include "host/platform/tunneld_connection.h"
#include "runtime/build_settings.h"
#include "runtime/curl_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem {
namespace {

namespace contract = provider_contract;
using namespace std::chrono_literals;

bool askEcho(MockTimeEventLoop& loop, HttpClient& http, const std::string& url, const std::string& label) {
  HttpRequest request;
  request.url = url;
  request.timeout = 8s;
  const auto started = std::chrono::steady_clock::now();
  std::string outcome;
  bool answered = false;
  try {
    HttpResponse response = testing::runTask(loop, http.send(request));
    answered = response.isSuccess();
    outcome = answered ? response.body : "FAIL: status " + std::to_string(response.status);
  } catch (const std::exception& error) {
    outcome = std::string("FAIL: ") + error.what();
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::cout << label << " " << took << " " << outcome << std::endl;
  return answered;
}

int run(const std::string& socketPath, const std::string& email, const std::string& password) {
  const BuildSettings settings = BuildSettings::fromEnvironment();
  MockTimeEventLoop loop;
  CurlHttpClient http{loop};
  FirebaseAuthRest auth(http, settings);
  const FirebaseAuthTokens tokens = testing::runTask(loop, auth.signInWithEmailPassword(email, password));
  BremApi api(http, settings.apiBaseUrl, tokens.idToken);
  const WireGuardKeys keys = WireGuardKeys::generate();
  const Json answer = testing::runTask(loop, api.provisionWireGuard(keys.publicKeyB64, "route-check", "europe-west3"));
  WgQuickValues values{keys.privateKeyB64, answer.at("assignedIp").get<std::string>(),
                       answer.at("dns").get<std::string>(), answer.at("serverPublicKey").get<std::string>(), std::nullopt};

  bool ok = askEcho(loop, http, settings.ipEchoUrl, "before");

  const std::filesystem::path groups = std::filesystem::temp_directory_path() / ("route-check-" + std::to_string(getpid()));
  DirectoryAppGroupContainer appGroup{groups};
  auto session = std::make_shared<TunneldSession>(loop, socketPath, appGroup);
  TunneldConnection connection(session, "route-check",
                               ValueMap{{contract::kWgQuickConfigKey, buildWgQuick(values, answer.at("endpoint").get<std::string>())},
                                        {contract::kUidKey, Value(static_cast<std::int64_t>(getuid()))},
                                        {contract::kModeSignatureKey, std::string("appex|packet-tunnel-provider")}});
  if (!loop.runUntil([&] { return session->mirror().reachable; }, 30s, 10s)) {
    std::cout << "FAIL: brem-tunneld cannot be reached" << std::endl;
    return 1;
  }
  connection.startTunnel();
  if (!loop.runUntil([&] { return connection.status() == TunnelStatus::connected; }, 60s, 30s)) {
    std::cout << "FAIL: the tunnel did not come up" << std::endl;
    return 1;
  }
  ok = askEcho(loop, http, settings.ipEchoUrl, "after-connect") && ok;
  // Leaves a connection opened inside the tunnel in the pool, whatever became of the first.
  ok = askEcho(loop, http, settings.ipEchoUrl, "inside") && ok;

  connection.stopTunnel(StopBlock::lift);
  if (!loop.runUntil([&] { return session->mirror().state == "disconnected"; }, 60s, 30s)) {
    std::cout << "FAIL: the tunnel did not stop" << std::endl;
    return 1;
  }
  ok = askEcho(loop, http, settings.ipEchoUrl, "after-disconnect") && ok;
  session.reset();
  std::filesystem::remove_all(groups);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace brem

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: route_change_check TUNNELD_SOCKET EMAIL PASSWORD\n";
    return 2;
  }
  try {
    return brem::run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cout << "FAIL: " << e.what() << std::endl;
    return 1;
  }
}
