// The host's preferences file is rewritten (synced) on a change only: the tray stores the
// window's region and post-quantum choice every second, and a laptop's disk should not hear of
// it while nothing changes.
#include "host/app/host_preferences.h"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>

#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

TEST(HostPreferencesTest, AValueAlreadyHeldIsNotWrittenAgainAndAChangeIs) {
  testing::TempDir temp;
  const auto file = temp.path() / "brem-vpn" / "host-preferences.json";
  MockTimeEventLoop loop;
  auto preferences = testing::runTask(loop, HostPreferences::open(loop, file));
  // The tray's once-a-second store, as it writes it.
  auto storeTrayState = [&](const std::string& label, bool pq) {
    preferences->writeString(hostkeys::kMenuBarSelectedRegionId, "Auto");
    preferences->writeString(hostkeys::kMenuBarSelectedRegionLabel, label);
    preferences->writeString(hostkeys::kLastRegionLabel, label);
    preferences->writeBool(hostkeys::kPqEnabled, pq);
    preferences->writeString(hostkeys::kLastWgQuickConfig, "[Interface]\nPrivateKey = x\n");
    loop.fastForwardBy(std::chrono::seconds(1));  // waits for the writes in the background
  };

  // Every write puts the whole file back, so a file taken away shows whether one happened.
  storeTrayState("Germany", true);
  ASSERT_TRUE(std::filesystem::remove(file));
  for (int second = 0; second < 3; ++second) storeTrayState("Germany", true);
  EXPECT_FALSE(std::filesystem::exists(file)) << "unchanged values rewrote the file";

  storeTrayState("Germany", false);
  EXPECT_TRUE(std::filesystem::exists(file)) << "a changed switch was not written";
  ASSERT_TRUE(std::filesystem::remove(file));
  storeTrayState("France", false);
  EXPECT_TRUE(std::filesystem::exists(file)) << "a changed text was not written";

  auto reopened = testing::runTask(loop, HostPreferences::open(loop, file));
  EXPECT_EQ(reopened->readString(hostkeys::kLastRegionLabel), "France");
  EXPECT_FALSE(reopened->pqEnabled());
}

// A key holding another type is written over, not taken as equal.
TEST(HostPreferencesTest, AValueOfAnotherTypeIsReplaced) {
  MockTimeEventLoop loop;
  HostPreferences preferences(loop, KeyValueStore::inMemory(loop));
  preferences.writeString(hostkeys::kPqEnabled, "true");
  preferences.writeBool(hostkeys::kPqEnabled, true);
  loop.runUntilIdle();
  EXPECT_EQ(preferences.store().getBool(hostkeys::kPqEnabled), true);
}

}  // namespace
}  // namespace brem
