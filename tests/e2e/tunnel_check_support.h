#pragma once
// What the real-tunnel checks (pq_tunnel_check, route_change_check) share: a client signed in at
// the local service the way the program signs in, the provisioned peer as the client's
// configuration text, and their command line. The service's addresses come from the BREM_*
// settings the test script exports; everything runs on one mock-time loop whose HTTP client
// stays usable for the check's own requests.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "client/api/brem_api.h"
#include "client/auth/firebase_auth_rest.h"
#include "client/vpn/wg_quick_config.h"
#include "crypto/wireguard_keys.h"
#include "runtime/build_settings.h"
#include "runtime/curl_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem::tunnel_check {

// Signed in as one account; `api` carries its token. Members are declared in the order they
// are built: the sign-in needs the loop and the HTTP client.
struct SignedInClient {
  SignedInClient(const std::string& email, const std::string& password)
      : api(http, settings.apiBaseUrl, signIn(email, password)) {}

  BuildSettings settings = BuildSettings::fromEnvironment();
  MockTimeEventLoop loop;
  CurlHttpClient http{loop};
  BremApi api;

 private:
  std::string signIn(const std::string& email, const std::string& password) {
    FirebaseAuthRest auth(http, settings);
    return testing::runTask(loop, auth.signInWithEmailPassword(email, password)).idToken;
  }
};

// The peer the service provisioned for `keys` (its answer to provisionWireGuard), as the
// client's wg-quick text.
struct ProvisionedPeer {
  std::string assignedIp;
  std::string wgQuickConfig;
};

inline ProvisionedPeer provisionedPeer(const Json& answer, const WireGuardKeys& keys,
                                       std::optional<std::string> presharedKeyB64 = std::nullopt) {
  const WgQuickValues values{keys.privateKeyB64, answer.at("assignedIp").get<std::string>(),
                             answer.at("dns").get<std::string>(), answer.at("serverPublicKey").get<std::string>(),
                             std::move(presharedKeyB64)};
  return {values.assignedIp, buildWgQuick(values, answer.at("endpoint").get<std::string>())};
}

// The checks' command line: NAME TUNNELD_SOCKET EMAIL PASSWORD. A failure is printed as
// "FAIL: reason" on standard output, where the test script reads the check's lines, and ends
// the check with 1; a wrong command line with 2.
template <typename Run>
int checkMain(int argc, char** argv, const char* name, Run run) {
  if (argc != 4) {
    std::cerr << "usage: " << name << " TUNNELD_SOCKET EMAIL PASSWORD\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cout << "FAIL: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace brem::tunnel_check
