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

#include "host/core/provider_contract.h"
#include "host/platform/tunneld_connection.h"
#include "tests/e2e/tunnel_check_support.h"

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
  tunnel_check::SignedInClient client(email, password);
  MockTimeEventLoop& loop = client.loop;
  HttpClient& http = client.http;
  const BuildSettings& settings = client.settings;
  const WireGuardKeys keys = WireGuardKeys::generate();
  const tunnel_check::ProvisionedPeer peer = tunnel_check::provisionedPeer(
      testing::runTask(loop, client.api.provisionWireGuard(keys.publicKeyB64, "route-check", "europe-west3")), keys);

  bool ok = askEcho(loop, http, settings.ipEchoUrl, "before");

  const std::filesystem::path groups = std::filesystem::temp_directory_path() / ("route-check-" + std::to_string(getpid()));
  DirectoryAppGroupContainer appGroup{groups};
  auto session = std::make_shared<TunneldSession>(loop, socketPath, appGroup);
  TunneldConnection connection(session, "route-check",
                               ValueMap{{contract::kWgQuickConfigKey, peer.wgQuickConfig},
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

int main(int argc, char** argv) { return brem::tunnel_check::checkMain(argc, argv, "route_change_check", brem::run); }
