// The tunnel session tells the HTTP clients when the routes may have moved: on every change of
// the pushed state or block, and not on a push that changes neither.
#include <gtest/gtest.h>

#include "host/platform/tunneld_connection.h"
#include "runtime/mock_time_event_loop.h"
#include "runtime/route_changes.h"
#include "tests/host/platform/fake_tunneld.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

using brem::testing::FakeTunneld;

TEST(TunneldRouteChanges, EveryChangeOfStateOrBlockIsAnnouncedAndNothingElse) {
  ::brem::testing::TempDir dir;
  MockTimeEventLoop loop;
  DirectoryAppGroupContainer appGroup{dir.path() / "groups"};
  FakeTunneld service(dir.path() / "tunneld.sock");
  auto session = std::make_shared<TunneldSession>(loop, dir.path() / "tunneld.sock", appGroup);
  ASSERT_TRUE(loop.runUntil([&] { return session->mirror().reachable; }, std::chrono::seconds(30)));

  struct Case {
    FakeTunneld::State pushed;
    bool announced;
  };
  const Case cases[] = {
      {{"connecting", 2, false, ""}, true},
      {{"connected", 3, false, ""}, true},
      {{"connected", 3, false, "a cause alone moves no route"}, false},
      {{"reconnecting", 4, false, ""}, true},  // the relay dropped; a new start follows
      {{"connecting", 2, false, ""}, true},
      {{"connected", 3, false, ""}, true},
      {{"connected", 3, true, ""}, true},  // the block came on
      {{"disconnected", 1, true, ""}, true},
      {{"disconnected", 1, false, ""}, true},
  };
  for (const auto& entry : cases) {
    const std::uint64_t before = RouteChanges::process().epoch();
    service.setState(entry.pushed);
    ASSERT_TRUE(loop.runUntil([&] {
      const TunneldMirror& mirror = session->mirror();
      return mirror.state == entry.pushed.state && mirror.blocking == entry.pushed.blocking &&
             mirror.cause.value_or("") == entry.pushed.cause;
    }, std::chrono::seconds(30)))
        << entry.pushed.state;
    EXPECT_EQ(RouteChanges::process().epoch() != before, entry.announced)
        << entry.pushed.state << (entry.pushed.blocking ? " blocking" : "") << " " << entry.pushed.cause;
  }
}

}  // namespace
}  // namespace brem
