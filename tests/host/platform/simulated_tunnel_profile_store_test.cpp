/*
 * Tests the simulated profile store and the simulated tunnel connection. The store tests save
 * through one store and then look at the file itself or at a second store opened on the same path,
 * which covers permissions, stored format, left-out keys, a damaged file and a failed write. The
 * connection tests move a mock clock by exact amounts: with default behaviour a start takes 1000
 * ms and a stop 300 ms, and a newer request cancels the steps still waiting from an older one.
 */
#include "host/platform/simulated_tunnel_profile_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/mock_time_event_loop.h"
#include "tests/host/support/tunnel_harness.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

// The profile survives; its keys do not go to the file (they are in the keyring).
TEST(SimulatedTunnelProfileStore, ProfilesSurviveARestartInAPrivateFileWithoutTheirKeys) {
  TempDir temp;
  std::filesystem::path file = temp.path() / "brem-vpn" / "vpn-profiles.json";
  std::string identifier;
  {
    // The block ends the first store, so the reopened one can know the profile only from the file.
    TunnelHarness harness;
    SimulatedTunnelProfileStore store(harness.loop, ProfileStoreFile(file));
    TunnelProfile profile = store.makeProfile();
    profile.localizedDescription = "BREM VPN";
    profile.isEnabled = true;
    profile.providerProtocol = TunnelProviderProtocol{
        std::string("com.halvex.zoriver.macos.network-extension"), std::string("BREM VPN"),
        ValueMap{{"WgQuickConfig", "[Interface]\nPrivateKey = c2EagyO6ZUrhjF==\n[Peer]\nPresharedKey = cHNr\n"},
                 {"UID", 1000},
                 {"TransportTcpLocalUdpPort", 40000}}};
    EXPECT_FALSE(harness.runVoid(store.saveToPreferences(profile)));
    // The save assigns the identifier, so it can be copied only now.
    identifier = profile.identifier;
  }
  namespace fs = std::filesystem;
  // The mask leaves the nine access bits: 0600 for the file and 0700 for its folder, so other
  // users can neither read nor list it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  MockTimeEventLoop loop;
  SimulatedTunnelProfileStore reopened(loop, ProfileStoreFile(file));
  auto saved = reopened.savedProfiles();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].identifier, identifier);
  EXPECT_EQ(saved[0].localizedDescription, "BREM VPN");
  // The state of a tunnel is not stored. A loaded profile starts with a connection that reads as
  // disconnected.
  EXPECT_EQ(saved[0].status(), TunnelStatus::disconnected);
  // The WireGuard text is left out as a whole entry, not blanked, while its neighbours come back
  // unchanged.
  EXPECT_EQ(*saved[0].providerProtocol->providerConfiguration,
            (ValueMap{{"UID", 1000}, {"TransportTcpLocalUdpPort", 40000}}));
  // Searches the raw text as well, because a store that dropped the keys only on loading would
  // pass the comparison above.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("c2EagyO6ZUrhjF=="), std::string::npos) << text;
  EXPECT_EQ(text.find("cHNr"), std::string::npos) << text;
}

TEST(SimulatedTunnelProfileStore, UnreadableFileIsMovedAsideByTheLoopsClockAndTheStoreStartsEmpty) {
  TempDir temp;
  std::filesystem::path file = temp.path() / "vpn-profiles.json";
  { std::ofstream(file) << "{not json"; }
  MockTimeEventLoop loop;
  ::testing::internal::CaptureStderr();
  // The constructor reads the file, so the move and its message happen while stderr is captured,
  // before any profile is asked for.
  SimulatedTunnelProfileStore store(loop, ProfileStoreFile(file));
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.savedProfiles().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  // The suffix is the loop's wall clock in seconds. The mock clock is not moved in this test, so
  // the name can be worked out afterwards.
  std::string aside = "vpn-profiles.json.corrupt-" + std::to_string(loop.wallNowEpochSeconds());
  EXPECT_TRUE(std::filesystem::exists(temp.path() / aside));
  EXPECT_NE(diagnostics.find("moved aside to " + aside), std::string::npos) << diagnostics;
}

TEST(SimulatedTunnelProfileStore, SavesLandOnDiskInTheStoredFormatBeforeTheyComplete) {
  TempDir temp;
  std::filesystem::path file = temp.path() / "vpn-profiles.json";
  MockTimeEventLoop loop;
  SimulatedTunnelProfileStore store(loop, ProfileStoreFile(file));
  TunnelProfile profile = store.makeProfile();
  profile.localizedDescription = "BREM VPN";
  profile.isEnabled = true;
  profile.providerProtocol = TunnelProviderProtocol{std::string("com.example.tunnel"), std::nullopt, ValueMap{{"UID", 1000}}};
  // The file is read right after the task ends, with no further turn of the loop, so a write still
  // pending at that point would be missed and fail the test.
  runTask(loop, store.saveToPreferences(profile));
  std::ifstream in(file, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Compares every byte, including key order, indentation, the explicit null for a missing address
  // and the final newline.
  EXPECT_EQ(stored, R"({
  "version": 1,
  "profiles": [
    {
      "identifier": "profile-1",
      "localizedDescription": "BREM VPN",
      "isEnabled": true,
      "providerProtocol": {
        "providerBundleIdentifier": "com.example.tunnel",
        "serverAddress": null,
        "providerConfiguration": {
          "UID": 1000
        }
      }
    }
  ]
}
)");

  // A failed write fails the save with the store's error.
  std::filesystem::remove(file);
  // A folder now has the file's name, and a regular file cannot be written over it.
  std::filesystem::create_directories(file / "in-the-way");
  std::string failure = failureOf(loop, store.saveToPreferences(profile));
  EXPECT_NE(failure.find("The VPN preferences could not be written."), std::string::npos) << failure;
}

TEST(SimulatedTunnelConnection, HealthyDefaultsConnectWithinASecondAndStop) {
  MockTimeEventLoop loop;
  auto connection = std::make_shared<SimulatedTunnelConnection>(loop, SimulatedTunnelBehaviour{});
  connection->startTunnel();
  // One millisecond short of the 1000 ms limit, so the next step of 1 ms shows exactly where
  // connected begins.
  loop.fastForwardBy(std::chrono::milliseconds(999));
  EXPECT_EQ(connection->status(), TunnelStatus::connecting);
  loop.fastForwardBy(std::chrono::milliseconds(1));
  EXPECT_EQ(connection->status(), TunnelStatus::connected);
  connection->stopTunnel();
  // Runs what is due without moving the clock, so the status changes to disconnecting while the
  // 300 ms step is still waiting.
  loop.runUntilIdle();
  EXPECT_EQ(connection->status(), TunnelStatus::disconnecting);
  loop.fastForwardBy(std::chrono::milliseconds(300));
  EXPECT_EQ(connection->status(), TunnelStatus::disconnected);
}

TEST(SimulatedTunnelConnection, ANewerRequestDropsTheStepsOfTheOneBefore) {
  MockTimeEventLoop loop;
  auto connection = std::make_shared<SimulatedTunnelConnection>(loop, SimulatedTunnelBehaviour{});
  connection->startTunnel();
  // The start would connect at 1000 ms. The stop at 500 ms is done at 800 ms, so a leftover
  // connected step would arrive after it and win.
  loop.fastForwardBy(std::chrono::milliseconds(500));
  connection->stopTunnel();
  loop.fastForwardBy(std::chrono::seconds(2));
  EXPECT_EQ(connection->status(), TunnelStatus::disconnected) << "the start's late connected step is gone";

  connection->startTunnel();
  // Setting a status directly also cancels the steps of the start before it.
  connection->setStatus(TunnelStatus::invalid);
  loop.fastForwardBy(std::chrono::seconds(2));
  EXPECT_EQ(connection->status(), TunnelStatus::invalid);

  // Steps still scheduled when the connection goes do nothing (ASan watches).
  connection->startTunnel();
  connection.reset();
  loop.fastForwardBy(std::chrono::seconds(2));
}

}  // namespace
}  // namespace brem::testing
