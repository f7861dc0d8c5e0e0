// The bookkeeping both profile stores stand on: identifiers, one connection per saved profile
// for as long as it is saved, and the errors the layers above tell apart by code.
#include "host/platform/profile_book.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/platform/simulated_tunnel_connection.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

using Book = ProfileBook<SimulatedTunnelConnection>;

TunnelProfile named(std::string identifier, std::string description) {
  TunnelProfile profile;
  profile.identifier = std::move(identifier);
  profile.localizedDescription = std::move(description);
  return profile;
}

// Returns the code of the HostError that `call` throws, or 0 when it returns normally. An error
// from another domain fails the test, and other exception types pass through.
template <typename F>
std::int64_t codeOf(F&& call) {
  try {
    call();
  } catch (const HostError& error) {
    EXPECT_EQ(error.domain(), kProfileStoreErrorDomain);
    return error.code();
  }
  return 0;
}

TEST(ProfileBook, ASavedProfileKeepsOneConnectionAndEveryOtherCaseAnswersWithItsCode) {
  MockTimeEventLoop loop;
  // Each call makes a new object, so the pointer comparisons below can tell a kept connection from
  // a rebuilt one.
  Book::MakeConnection make = [&](const TunnelProfile&) {
    return std::make_shared<SimulatedTunnelConnection>(loop, SimulatedTunnelBehaviour{});
  };
  Book book(loop, std::nullopt, make);
  // Another application's profiles: an empty or taken identifier is given a fresh one.
  EXPECT_EQ(book.insert(named("profile-1", "theirs"), make), "profile-1");
  // The counter moves past what is taken: with "profile-1" present the copy gets 2, the unnamed
  // profile 3, and the profile saved below 4.
  EXPECT_EQ(book.insert(named("profile-1", "a copy"), make), "profile-2");
  EXPECT_EQ(book.insert(named("", "unnamed"), make), "profile-3");

  TunnelProfile mine = unsavedProfile();
  // Before its first save a profile has a placeholder connection, which refuses to start with code
  // 1 and reads as invalid.
  EXPECT_EQ(codeOf([&] { mine.connection->startTunnel(); }), 1);
  EXPECT_EQ(mine.status(), TunnelStatus::invalid);
  mine.localizedDescription = "BREM VPN";
  // The save writes back into the caller's profile: it fills in the identifier and swaps the
  // placeholder for the book's own connection.
  runTask(loop, book.save(mine));
  EXPECT_EQ(mine.identifier, "profile-4");
  const std::shared_ptr<TunnelConnection> first = mine.connection;
  EXPECT_EQ(first, book.connection("profile-4"));

  // Saving again replaces the settings and keeps the connection (a running tunnel stays).
  mine.localizedDescription = "BREM VPN (renamed)";
  // With the caller's pointer cleared, the connection seen after the save can only have come from
  // the book.
  mine.connection = nullptr;
  runTask(loop, book.save(mine));
  EXPECT_EQ(mine.connection, first);
  EXPECT_EQ(book.saved("profile-4").localizedDescription, "BREM VPN (renamed)");
  EXPECT_EQ(book.profiles().size(), 4u);

  bool listedWhileRetired = false;
  // The callback runs while the profile is still listed, so whoever retires the connection can
  // still look it up by identifier.
  book.remove("profile-4", [&](SimulatedTunnelConnection& connection) {
    listedWhileRetired = book.connection("profile-4").get() == &connection;
  });
  EXPECT_TRUE(listedWhileRetired);
  // A missing profile has two codes, 3 when it is read and 4 when it is removed. The removal fails
  // before the null callback would be needed.
  EXPECT_EQ(codeOf([&] { (void)book.saved("profile-4"); }), 3);
  EXPECT_EQ(codeOf([&] { book.remove("profile-4", nullptr); }), 4);
  EXPECT_EQ(book.profiles().size(), 3u);
}

TEST(ProfileBook, AFailedWriteIsCodeFiveWithItsCauseAndLeavesTheCallersProfileUnsaved) {
  TempDir temp;
  { std::ofstream(temp.path() / "not-a-folder") << "x"; }
  MockTimeEventLoop loop;
  // The parent of this path is a regular file, so the store can neither create the folder nor
  // write into it.
  Book book(loop, ProfileStoreFile(temp.path() / "not-a-folder" / "vpn-profiles.json"), [&](const TunnelProfile&) {
    return std::make_shared<SimulatedTunnelConnection>(loop, SimulatedTunnelBehaviour{});
  });
  TunnelProfile profile = unsavedProfile();
  // Kept so that the end of the test can show the save did not swap the connection.
  const auto unsavedConnection = profile.connection;
  ::testing::internal::CaptureStderr();
  try {
    runTask(loop, book.save(profile));
    ADD_FAILURE() << "the write cannot succeed";
  } catch (const HostError& error) {
    EXPECT_TRUE(error.is(kProfileStoreErrorDomain, 5));
    EXPECT_TRUE(error.localizedFailureReason().has_value());
  }
  (void)::testing::internal::GetCapturedStderr();
  // Identifier and connection reach the caller's profile only after a successful write. Otherwise
  // it would look saved although nothing is on disk.
  EXPECT_TRUE(profile.identifier.empty());
  EXPECT_EQ(profile.connection, unsavedConnection);
}

}  // namespace
}  // namespace brem::testing
