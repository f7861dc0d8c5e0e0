// The connect and disconnect flows end to end: the controller ↔ real channels ↔ real host
// handlers ↔ real tunnel manager ↔ simulated platform, with a scripted service, on mock time.
#include <gtest/gtest.h>

#include "client/app/connect_error_classifier.h"
#include "crypto/ml_kem768.h"
#include "crypto/pq_hybrid_kex.h"
#include "tests/client/app/support/home_harness.h"
#include "tests/support/text_lines.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

std::vector<std::string> linesOf(const std::string& text) { return splitLines(text); }

// Searching back from position 0 can match only at the start of a line. The first matching line is
// returned whole; without a match the result is empty, so a missing line fails the caller's
// comparison.
std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  for (const std::string& line : linesOf(text)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// The region listed first is offline, so Auto has to pass over it and take us-central1. The
// post-quantum case has one configuration line more, 12 instead of 11, which is the PresharedKey
// line; a DNS line is there in both cases.
TEST(HomeConnect, ProvisionsTheAutoRegionAndBringsTheTunnelUp) {
  struct Case {
    bool pq;
    bool dnsInAnswer;
    std::size_t lines;
    const char* dnsLine;
  };
  for (const Case c : {Case{false, false, 11, "DNS = 1.1.1.1"}, Case{true, true, 12, "DNS = 9.9.9.9"}}) {
    SCOPED_TRACE(c.pq ? "post-quantum" : "plain");
    HomeHarness h;
    h.regions = {regionEntry("australia-southeast1", false), regionEntry("us-central1", true)};
    if (!c.dnsInAnswer) h.editProvisionAnswer = [](Json& answer) { answer.erase("dns"); };
    // The test keeps the private halves of both key pairs, so that it can play the service and
    // derive the key itself further down.
    crypto::SecretBytes serverX25519 = crypto::randomSecret(32);
    MlKem768::KeyPair serverMlKem = MlKem768::keyGen();
    // The keys are published in the plain case too, which shows that the user's setting, and not
    // their mere availability, decides whether "pq" is sent.
    h.http.on("GET", std::string(kApiBase) + "/v1/config/public",
              HttpResponse{200, Json{{"pq",
                                      {{"apiX25519PublicKeyB64", crypto::base64Encode(crypto::x25519PublicKey(serverX25519))},
                                       {"apiMlKemPublicKeyB64", crypto::base64Encode(serverMlKem.encapsulationKey)}}}}
                                    .dump()});
    HomeController& home = h.signedInHome();
    if (c.pq) runTask(h.loop, home.setPqEnabled(true));

    runTask(h.loop, home.connectWireGuard());

    EXPECT_TRUE(home.state().connected);
    // Known at once, not only at the next sync: the screen may promise protection now.
    EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::protectedConnection);
    EXPECT_EQ(home.state().connectedRegionId, "us-central1");
    // The choice stays Auto while the connected region names the place actually used; the two must
    // not be merged.
    EXPECT_EQ(home.state().selectedRegionId, "Auto");
    // The streamed text is evaluated only when the check fails, and then a message exists, so the
    // dereference is valid.
    EXPECT_FALSE(home.state().message) << *home.state().message;
    EXPECT_FALSE(home.state().busy);

    auto bodies = h.provisionBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["region"], "us-central1");
    EXPECT_EQ(bodies[0]["deviceName"], "macos");
    // Even under Auto the client picks the region itself, so the request marks it as a fixed
    // choice.
    EXPECT_EQ(bodies[0]["manualRegion"], true);
    EXPECT_EQ(bodies[0].contains("pq"), c.pq);

    ASSERT_TRUE(h.lastConfig());
    const std::string config = *h.lastConfig();
    EXPECT_EQ(linesOf(config).size(), c.lines);
    EXPECT_EQ(lineStartingWith(config, "DNS = "), c.dnsLine);
    EXPECT_EQ(lineStartingWith(config, "Endpoint = "), std::string("Endpoint = ") + kServerEndpoint);
    EXPECT_EQ(h.lastTcpEndpoint(), "");
    EXPECT_EQ(h.hostPreferences->readString(hostkeys::kLastRegionLabel), "United States • Iowa");
    if (c.pq) {
      // The service derives the same key from what the client sent.
      const Json& pq = bodies[0]["pq"];
      EXPECT_EQ(pq["kem"], "ML-KEM-768");
      // Both sides must reach the same key from different halves: the service uses its private
      // keys with the client's public key and ciphertext. The salt has to be the one the client
      // was built with, or the keys differ.
      std::string serverPsk = PqHybridKex::deriveServerPresharedKey(
          serverX25519, serverMlKem.decapsulationKey, pq["clientX25519PublicKeyB64"].get<std::string>(),
          pq["kemCiphertextB64"].get<std::string>(), h.settings.pqHkdfSalt);
      EXPECT_EQ(lineStartingWith(config, "PresharedKey = "), "PresharedKey = " + serverPsk);
    }
  }
}

// A doubtful answer must be turned down before a configuration reaches the platform, and the
// controller must be left idle for another try. The fallback flag alone is enough for a refusal,
// even when both regions read us-east1.
TEST(HomeConnect, RefusedAnswersStartNoTunnel) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // In the last case the line break would make PostUp a configuration line of its own. The message
  // quotes the refused endpoint with that break written as \x0a, so it stays on one line.
  const Case cases[] = {
      {"fallback with equal regions", [](Json& a) { a["fallbackUsed"] = true; },
       "Bad state: Selected region unavailable. Requested us-east1 but backend resolved us-east1."},
      {"substituted region", [](Json& a) { a["resolvedRegion"] = "europe-west3"; },
       "Bad state: Selected region unavailable. Requested us-east1 but backend resolved europe-west3."},
      {"missing field", [](Json& a) { a.erase("serverPublicKey"); }, "Bad state: Provision response missing fields"},
      {"configuration smuggled into the endpoint",
       [](Json& a) { a["endpoint"] = "198.51.100.7:51820\nPostUp = /bin/sh"; },
       "Bad state: Provision response has an invalid endpoint: \"198.51.100.7:51820\\x0aPostUp = /bin/sh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    h.editProvisionAnswer = c.edit;
    HomeController& home = h.signedInHome();
    // A named region gives the messages a known "Requested" part.
    home.selectRegion("us-east1");
    runTask(h.loop, home.connectWireGuard());
    EXPECT_EQ(home.state().message, c.message);
    EXPECT_FALSE(home.state().connected);
    EXPECT_FALSE(home.state().busy);
    // No configuration at all was handed over, so the refusal came before the tunnel start and not
    // after a failed one.
    EXPECT_FALSE(h.lastConfig());
  }
}

TEST(HomeConnect, TcpModeStartsOverTheLoopbackWithPort443) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.setTcpMode(true));
  runTask(h.loop, home.connectWireGuard());
  EXPECT_TRUE(home.state().connected);
  EXPECT_EQ(h.lastTcpEndpoint(), "198.51.100.7:443");
  // Only the beginning is compared, because the local port is not fixed by this test.
  EXPECT_EQ(lineStartingWith(*h.lastConfig(), "Endpoint = ").rfind("Endpoint = 127.0.0.1:", 0), 0u);
}

// One refresh and one repeat is the limit whatever the second answer is. If the repeat could
// refresh again, a service that rejects every token would keep the connect going round.
TEST(HomeConnect, ExpiredSignInGetsExactlyOneForcedRefreshAndOneRepeat) {
  for (bool secondAlsoRejected : {false, true}) {
    SCOPED_TRACE(secondAlsoRejected ? "rejected twice" : "accepted after refresh");
    HomeHarness h;
    HomeController& home = h.signedInHome();
    // Replaces the harness's usual answer for this address. The reply leaves out the resolved
    // region and the DNS server, and the connect must still succeed without them.
    h.http.on("POST", std::string(kApiBase) + "/v1/vpn/clients/provision",
              [&h, secondAlsoRejected](const HttpRequest& request) {
                // The first request carries token-1 and is always rejected. The repeat carries the
                // refreshed token and passes unless the case rejects that one as well.
                if (*request.header("authorization") == "Bearer token-1" || secondAlsoRejected) {
                  return HttpResponse{401, R"({"error":"unauthorized"})"};
                }
                Json body = Json::parse(request.body);
                return HttpResponse{200, Json{{"assignedIp", "10.7.0.2"}, {"endpoint", kServerEndpoint},
                                              {"serverPublicKey", serverPublicKey()}, {"requestedRegion", body["region"]}}
                                             .dump()};
              });
    runTask(h.loop, home.connectWireGuard());
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_EQ(h.provisionBodies().size(), 2u);
    EXPECT_EQ(home.state().connected, !secondAlsoRejected);
    if (secondAlsoRejected) {
      EXPECT_EQ(home.state().message, "Bad state: Provision failed: 401 {\"error\":\"unauthorized\"}");
    }
  }
}

// When the start is refused and the profile reset fails too, the flow ends there with one readable
// text. The install location case is told by its error domain; after that the provider's record
// comes before the host's words, and those lose a leading "Bad state: ".
TEST(HomeConnect, RejectedStartWithFailingResetShowsTheFriendlyTextWithoutTcp) {
  struct Case {
    const char* name;
    HostError startError;
    std::optional<std::string> providerError;
    std::string message;
  };
  const Case cases[] = {
      {"install location", HostError("zoriver.system_extension", 1, "Approval required"), std::nullopt,
       installLocationMessage()},
      {"the provider's record", HostError("zoriver", 7, "Denied"), std::string("Interface creation failed"),
       "Interface creation failed"},
      {"the host's own words", HostError("zoriver", 7, "Denied"), std::nullopt, "Denied (domain=zoriver code=7)"},
      {"the host's words without the state prefix", HostError("zoriver", 7, "Bad state: Profile locked"),
       std::nullopt, "Profile locked (domain=zoriver code=7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    HomeController& home = h.signedInHome();
    h.profiles().behaviour().startError = c.startError;
    // Only the next removal fails. It is the one made by the reset, so the flow cannot go on to a
    // second start.
    h.profiles().failNext(SimulatedTunnelProfileStore::Operation::remove, HostError("NEVPNErrorDomain", 5, "busy"));
    if (c.providerError) h.writeProviderLastError(*c.providerError);
    runTask(h.loop, home.connectWireGuard());
    EXPECT_EQ(home.state().message, c.message);
    EXPECT_FALSE(home.state().connected);
    EXPECT_EQ(h.lastTcpEndpoint(), "");          // no TCP attempt
  }
}

TEST(HomeConnect, ATunnelThatNeverComesUpGetsEveryTryInOrder) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // The status changes once, to connecting, and then stays, so each wait runs to its full length.
  h.profiles().behaviour().startSequence = {{200ms, TunnelStatus::connecting}};  // stuck connecting
  TimePoint before = h.loop.now();
  runTask(h.loop, home.connectWireGuard());
  // Status 2 in the text is the connecting state in which the tunnel is stuck.
  EXPECT_EQ(home.state().message, "Bad state: VPN connect timed out (status=2, runtime=true).");
  EXPECT_FALSE(home.state().connected);
  EXPECT_FALSE(home.state().busy);
  // TCP mode was never switched on here, so this endpoint shows that the fallback reached TCP by
  // itself.
  EXPECT_EQ(h.lastTcpEndpoint(), "198.51.100.7:443");
  // 12 s, reset pause, 12 s direct and 18 s TCP inside the retry, 18 s TCP fallback, plus the
  // short waits for the tunnel to go down.
  EXPECT_GE(h.loop.now() - before, 60s);
  // The four timed attempts add up to 12 + 12 + 18 + 18 = 60 seconds. The reset pause and the
  // waits for the tunnel to go down must fit into the less than 4 seconds left.
  EXPECT_LT(h.loop.now() - before, 64s);
}

TEST(HomeConnect, ATimeOutRecoversThroughTheProfileReset) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // A copy, not a reference: the next line changes the original, and this one is put back later.
  const SimulatedTunnelBehaviour healthy = h.profiles().behaviour();
  // With no status steps a start is accepted but nothing follows, so the first attempt can only
  // time out.
  h.profiles().behaviour().startSequence = {};
  Task<void> connect = home.connectWireGuard();
  bool done = false;
  // The task and the flag are passed as parameters, which live in the coroutine's frame. Captures
  // would belong to the lambda object instead and could be gone when the coroutine resumes.
  auto run = [](Task<void> inner, bool& finished) -> Task<void> {
    co_await std::move(inner);
    finished = true;
  };
  // The connect is spawned rather than awaited, because the platform has to change while it is
  // still running.
  spawn(h.loop, run(std::move(connect), done));
  // Five seconds fall inside the first 12-second wait, so the first start has already met the
  // faulty behaviour and only a later one can meet the healthy one.
  h.loop.fastForwardBy(5s);
  h.profiles().behaviour() = healthy;  // the profile made after the reset works
  ASSERT_TRUE(h.loop.runUntil([&] { return done; }));
  EXPECT_TRUE(home.state().connected);
  EXPECT_FALSE(home.state().message);
  // No TCP endpoint was set, so the direct attempt after the reset succeeded before any fallback
  // was needed.
  EXPECT_EQ(h.lastTcpEndpoint(), "");
}

// While the tunnel is in between, the connected flag drops but the region is kept, so it does not
// jump to Auto and back. Only a settled disconnected status resets it.
TEST(HomeConnect, SyncKeepsTheConnectedRegionWhileTheTunnelIsChanging) {
  for (TunnelStatus changing : {TunnelStatus::connecting, TunnelStatus::disconnecting}) {
    SCOPED_TRACE(static_cast<int>(changing));
    HomeHarness h;
    HomeController& home = h.signedInHome();
    home.selectRegion("us-east1");
    runTask(h.loop, home.connectWireGuard());
    ASSERT_EQ(home.state().connectedRegionId, "us-east1");
    // The status is changed behind the controller's back, as the system might do, so only the sync
    // can notice it.
    h.connection()->setStatus(changing);
    runTask(h.loop, home.syncTunnelStatus());
    EXPECT_FALSE(home.state().connected);
    EXPECT_EQ(home.state().connectedRegionId, "us-east1");
    h.connection()->setStatus(TunnelStatus::disconnected);
    runTask(h.loop, home.syncTunnelStatus());
    EXPECT_EQ(home.state().connectedRegionId, "Auto");
  }
}

TEST(HomeConnect, DisconnectWhoseTunnelStaysUpIsCorrectedByTheNextSync) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.connectWireGuard());
  ASSERT_TRUE(home.state().connected);
  // Without stop steps the tunnel never reports that it went down.
  h.connection()->behaviour().stopSequence = {};
  TimePoint before = h.loop.now();
  runTask(h.loop, home.disconnectWireGuard());
  // Mock time makes the limit exact: the disconnect gives up waiting after 8 seconds.
  EXPECT_EQ(h.loop.now() - before, 8s);
  // After the wait the controller reports the tunnel as down although it is not; the platform's
  // status wins again at the next sync.
  EXPECT_FALSE(home.state().connected);
  EXPECT_EQ(home.state().connectedRegionId, "Auto");
  runTask(h.loop, home.syncTunnelStatus());
  EXPECT_TRUE(home.state().connected);
}

// Status and the blocking flag decide the display together: status 1 with blocking shows as
// blocked, not as disconnected. A cause becomes the message, and reconnecting still counts as
// connected for the menu bar.
TEST(HomeTunnelState, WhatTheScreenAndTheMenuBarMapSayForEachReading) {
  struct Case {
    const char* name;
    ValueMap reading;
    ConnectionDisplay display;
    bool connected;
    bool reconnecting;
    std::optional<std::string> message;
  };
  const std::string unreachable = "brem-tunneld cannot be reached; start it with: sudo systemctl start brem-tunneld";
  const Case cases[] = {
      {"connected", {{"statusRaw", 3}}, ConnectionDisplay::protectedConnection, true, false, std::nullopt},
      {"reconnecting", {{"statusRaw", 4}, {"blocking", true}}, ConnectionDisplay::reconnecting, true, true,
       std::nullopt},
      {"blocked after an error", {{"statusRaw", 1}, {"blocking", true}, {"cause", "The server stopped answering."}},
       ConnectionDisplay::blocked, false, false, "The server stopped answering."},
      {"service unreachable", {{"statusRaw", 0}, {"cause", unreachable}}, ConnectionDisplay::notConnected, false,
       false, unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    HomeController& home = h.signedInHome();
    // The overlay sets the status fields the client reads, so each reading can be tried without
    // bringing up a real tunnel first.
    h.clientMessenger.statusOverlay = c.reading;
    runTask(h.loop, home.syncTunnelStatus());
    EXPECT_EQ(home.connectionDisplay(), c.display);
    EXPECT_EQ(home.state().message, c.message);
    Value state(home.menuBarState());
    EXPECT_EQ(*state.get("connected"), Value(c.connected));
    EXPECT_EQ(*state.get("reconnecting"), Value(c.reconnecting));
  }
}

TEST(HomeTunnelState, ReconnectingIsUpButNeverProtected) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.selectRegion("us-east1");
  runTask(h.loop, home.connectWireGuard());
  // Reasserting is the platform's word for a tunnel that was up and is being re-established.
  h.connection()->setStatus(TunnelStatus::reasserting);
  runTask(h.loop, home.syncTunnelStatus());
  // Still up for the flows and the buttons (Disconnect), but not what "Protected" promises.
  EXPECT_TRUE(home.state().connected);
  EXPECT_EQ(home.state().connectedRegionId, "us-east1");
  EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::reconnecting);
  Value state(home.menuBarState());
  EXPECT_EQ(*state.get("connected"), Value(true));
  EXPECT_EQ(*state.get("reconnecting"), Value(true));

  h.connection()->setStatus(TunnelStatus::connected);
  runTask(h.loop, home.syncTunnelStatus());
  EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::protectedConnection);
  EXPECT_EQ(*Value(home.menuBarState()).get("reconnecting"), Value(false));
}

TEST(HomeTunnelState, TheServicesCauseIsShownOnceNotEverySecond) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  h.clientMessenger.statusOverlay = ValueMap{{"blocking", true}, {"cause", " The VPN server stopped answering. "}};
  // One second is enough for the periodic sync begun by start() to read the status once.
  h.loop.fastForwardBy(1s);
  EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::blocked);
  EXPECT_EQ(home.state().message, "The VPN server stopped answering.");
  Value state(home.menuBarState());
  EXPECT_EQ(*state.get("blocking"), Value(true));
  EXPECT_EQ(*state.get("cause"), Value("The VPN server stopped answering."));

  // Whatever replaces the message, the same cause does not come back by itself.
  runTask(h.loop, home.refresh());
  // Several more syncs read the unchanged cause. The message cleared by the refresh must stay
  // away, while the cause itself remains in the state for the menu bar.
  h.loop.fastForwardBy(3s);
  EXPECT_FALSE(home.state().message);
  EXPECT_EQ(home.state().cause, "The VPN server stopped answering.");

  // Another cause is news; and one that went away and returns is news again.
  h.clientMessenger.statusOverlay.set("cause", Value("No route to the server."));
  h.loop.fastForwardBy(1s);
  EXPECT_EQ(home.state().message, "No route to the server.");
  // The refresh clears the message, so the final check can pass only if the returning cause sets
  // it again.
  runTask(h.loop, home.refresh());
  h.clientMessenger.statusOverlay.set("cause", Value());
  // The sync has to see the gap. Without this second the cause would look unchanged when it
  // returns and would not be shown.
  h.loop.fastForwardBy(1s);
  h.clientMessenger.statusOverlay.set("cause", Value("No route to the server."));
  h.loop.fastForwardBy(1s);
  EXPECT_EQ(home.state().message, "No route to the server.");
}

// A stop request alone does not prove that the block is gone, so the flow waits for the status to
// say so. The display follows the status in both cases.
TEST(HomeTunnelState, UnblockStopsAndWaitsUntilTheBlockIsLifted) {
  for (bool serviceLiftsIt : {true, false}) {
    SCOPED_TRACE(serviceLiftsIt ? "lifted" : "kept");
    HomeHarness h;
    HomeController& home = h.signedInHome();
    h.clientMessenger.statusOverlay = ValueMap{{"blocking", true}};
    if (serviceLiftsIt) {
      // The hook clears the overlay when the stop is called, so the very next status reading shows
      // no block.
      h.clientMessenger.beforeTunnelCall = [&h](const std::string& method) {
        if (method == "stop") h.clientMessenger.statusOverlay = ValueMap{};
      };
    }
    runTask(h.loop, home.syncTunnelStatus());
    ASSERT_EQ(home.connectionDisplay(), ConnectionDisplay::blocked);

    TimePoint before = h.loop.now();
    runTask(h.loop, home.onUnblockPressed());
    EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 1);
    EXPECT_FALSE(home.state().busy);
    if (serviceLiftsIt) {
      EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::notConnected);
      EXPECT_FALSE(home.state().message);
    } else {
      // When the block stays, the wait ends after the same 8 seconds as a disconnect. The user is
      // then told that traffic is still blocked instead of seeing a false "not connected".
      EXPECT_EQ(h.loop.now() - before, 8s);
      EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::blocked);
      EXPECT_EQ(home.state().message, home_text::kStillBlocked);
    }
  }
}

}  // namespace
}  // namespace brem::testing
