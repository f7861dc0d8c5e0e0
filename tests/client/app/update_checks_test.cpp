// Update checks: version order, the manifest's reading, and the checks as the home screen runs
// them (start-up, every three hours, the update center's "Check again") against a scripted site.
#include <gtest/gtest.h>

#include "client/app/update_checks.h"
#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

constexpr const char* kManifestUrl = "https://web.test/app-updates/linux.json";

TEST(UpdateVersions, ParseAndCompare) {
  const ParsedVersion beta = parseVersion(" v1.2.3-beta+7 ");
  EXPECT_EQ(beta.numbers, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(beta.build, 7);
  const ParsedVersion empty = parseVersion("");
  EXPECT_EQ(empty.numbers, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(empty.build, 0);
  // Pieces too long for an integer read as 0 rather than failing.
  EXPECT_EQ(parseVersion("1.99999999999999999999999.3").numbers, (std::vector<std::int64_t>{1, 0, 3}));

  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.0.1+15", "1.0.1+14", 1},  {"1.0.2", "1.0.1+99", 1},   {"1.0", "1.0.0+0", 0},
      {"1.0.1.1", "1.0.1+14", 1},   {"1.0.1+14", "1.0.1+14", 0}, {"0.9.9+999", "1.0.0", -1},
      {"v1.2.3-beta+7", "1.2.3+7", 0}, {"1.10.0", "1.9.0", 1},   {"", "0.0.0+0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
  }
}

TEST(UpdateManifestReading, DefaultsTrimmingAndWrongShapes) {
  const UpdateManifest bare = readUpdateManifest(Json{{"latestVersion", " 1.2.0+3 "}}, "https://web.test");
  EXPECT_EQ(bare.latestVersion, "1.2.0+3");
  EXPECT_EQ(bare.downloadUrl, "https://web.test/download/");
  EXPECT_EQ(bare.notes, "");
  const UpdateManifest odd =
      readUpdateManifest(Json{{"latestVersion", 2}, {"downloadUrl", "  "}, {"notes", nullptr}}, "https://web.test");
  EXPECT_EQ(odd.latestVersion, "2");
  EXPECT_EQ(odd.downloadUrl, "https://web.test/download/");
  EXPECT_EQ(odd.notes, "");
  // Only web pages reach the desktop's opener.
  for (const char* address : {"file:///etc/passwd", "zoriver://auth?idToken=x", "javascript:alert(1)", "get.test/x"}) {
    EXPECT_EQ(readUpdateManifest(Json{{"downloadUrl", address}}, "https://web.test").downloadUrl,
              "https://web.test/download/")
        << address;
  }
  EXPECT_EQ(readUpdateManifest(Json{{"downloadUrl", "HTTPS://get.test/x"}}, "https://web.test").downloadUrl,
            "HTTPS://get.test/x");
  for (const Json& notObject : {Json::array({1, 2}), Json("text"), Json(), Json(3)}) {
    EXPECT_THROW(static_cast<void>(readUpdateManifest(notObject, "https://web.test")), StateError);
  }
}

// A signed-in home screen and a site that serves a newer manifest.
struct UpdateWorld {
  UpdateWorld() {
    h.settings.appVersion = "1.0.1+14";
    serve(Json{{"latestVersion", "1.0.2+20"}, {"downloadUrl", " https://web.test/get "}, {"notes", " Faster. "}});
  }
  void serve(const Json& manifest, int status = 200, Duration delay = Duration::zero()) {
    h.http.on("GET", kManifestUrl, HttpResponse{status, manifest.dump()}, delay);
  }
  std::size_t manifestRequests() const { return h.http.requestsTo("/app-updates/").size(); }
  HomeController& startedHome() {
    HomeController& home = h.signedInHome();
    home.start();
    h.loop.runUntilIdle();
    return home;
  }

  HomeHarness h;
};

class UpdateChecks : public ::testing::Test, public UpdateWorld {};

TEST_F(UpdateChecks, StartUpCheckReadsTheManifest) {
  const HomeViewState& state = startedHome().state();
  ASSERT_EQ(manifestRequests(), 1u);
  const HttpRequest request = h.http.requestsTo("/app-updates/").front();
  // One cache-defeating parameter, the current wall time in milliseconds.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(h.loop.wallNow().time_since_epoch());
  EXPECT_EQ(request.url, std::string(kManifestUrl) + "?t=" + std::to_string(millis.count()));
  EXPECT_EQ(request.timeout, kUpdateCheckTimeout);
  EXPECT_FALSE(state.checkingUpdates);
  EXPECT_TRUE(state.updateAvailable);
  EXPECT_EQ(state.installedVersion, "1.0.1+14");
  EXPECT_EQ(state.latestVersion, "1.0.2+20");
  EXPECT_EQ(state.downloadUrl, "https://web.test/get");
  EXPECT_EQ(state.releaseNotes, "Faster.");
  EXPECT_EQ(state.lastUpdateCheckAt, h.loop.wallNow());
  EXPECT_FALSE(state.message);
}

TEST_F(UpdateChecks, SameOrOlderVersionIsNoUpdate) {
  serve(Json{{"latestVersion", "1.0.1+14"}});
  const HomeViewState& state = startedHome().state();
  EXPECT_FALSE(state.updateAvailable);
  EXPECT_EQ(state.latestVersion, "1.0.1+14");
  EXPECT_EQ(state.downloadUrl, "https://web.test/download/");
  EXPECT_FALSE(state.releaseNotes);
}

TEST_F(UpdateChecks, EmptyVersionSettingReadsAsUnknown) {
  h.settings.appVersion = " ";
  EXPECT_EQ(startedHome().state().installedVersion, "0.0.0+0");
}

// Silent checks (start-up, before the update center) keep failures off the message line;
// "Check again" shows them, and a failed check keeps the previous result.
TEST_F(UpdateChecks, FailuresShowOnlyAfterCheckAgain) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"array manifest", 200, "[1,2]", "Update check failed: Invalid update manifest."},
      {"not JSON at all", 200, "<html>", "Update check failed: Invalid update manifest."},
      {"service unavailable", 503, "{}", "Update check failed: Update service returned 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld fixture;
    HomeHarness& harness = fixture.h;
    HomeController& home = fixture.startedHome();
    ASSERT_TRUE(home.state().updateAvailable);
    harness.http.on("GET", kManifestUrl, HttpResponse{c.status, c.body});

    runTask(harness.loop, home.openUpdateCenter());
    EXPECT_FALSE(home.state().message);
    ASSERT_EQ(harness.dialogs.updateCenters.size(), 1u);

    harness.dialogs.updateCenterAnswers = {UpdateCenterChoice::checkAgain};
    runTask(harness.loop, home.openUpdateCenter());
    EXPECT_EQ(home.state().message, c.message);
    // Reopened after the check, still showing what the last good check found.
    ASSERT_EQ(harness.dialogs.updateCenters.size(), 3u);
    const UpdateCenterContent& reopened = harness.dialogs.updateCenters.back();
    EXPECT_TRUE(reopened.updateAvailable);
    EXPECT_EQ(reopened.latestVersion, "1.0.2+20");
    EXPECT_EQ(reopened.installedVersion, "1.0.1+14");
    EXPECT_EQ(reopened.releaseNotes, "Faster.");
    EXPECT_FALSE(home.state().checkingUpdates);
  }
}

TEST_F(UpdateChecks, UnreachableSiteIsAFailureToo) {
  HomeController& home = startedHome();
  h.http.on("GET", kManifestUrl, [](const HttpRequest&) -> HttpResponse { throw NetworkError("refused"); });
  h.dialogs.updateCenterAnswers = {UpdateCenterChoice::checkAgain};
  runTask(h.loop, home.openUpdateCenter());
  ASSERT_TRUE(home.state().message);
  EXPECT_TRUE(home.state().message->starts_with("Update check failed: "));
  EXPECT_FALSE(home.state().checkingUpdates);
}

TEST_F(UpdateChecks, DownloadOpensThePageAndKeepsTheCenterOpen) {
  serve(Json{{"latestVersion", "2.0.0"}});
  HomeController& home = startedHome();
  h.dialogs.downloadInUpdateCenter = true;
  runTask(h.loop, home.openUpdateCenter());
  EXPECT_EQ(h.urls.opened, (std::vector<std::string>{"https://web.test/download/"}));
  EXPECT_EQ(h.dialogs.updateCenters.size(), 1u);
  EXPECT_EQ(h.dialogs.downloadFailures, std::vector<std::string>{""});

  // A desktop that cannot start its browser: the center says so instead of doing nothing.
  h.urls.opens = false;
  runTask(h.loop, home.openUpdateCenter());
  EXPECT_EQ(h.dialogs.downloadFailures.back(), kCouldNotOpenBrowser);
}

// A check asked for while another runs returns at once: the update center opens with the
// values as they are, "Check again" disabled, and only one request reaches the site.
TEST_F(UpdateChecks, ChecksNeverOverlap) {
  serve(Json{{"latestVersion", "1.0.2+20"}}, 200, 5s);
  HomeController& home = startedHome();
  ASSERT_TRUE(home.state().checkingUpdates);
  bool opened = false;
  spawn(h.loop, [](HomeController& c, bool& done) -> Task<void> {
    co_await c.openUpdateCenter();
    done = true;
  }(home, opened));
  h.loop.runUntilIdle();
  EXPECT_TRUE(opened);
  ASSERT_EQ(h.dialogs.updateCenters.size(), 1u);
  EXPECT_TRUE(h.dialogs.updateCenters[0].checking);
  EXPECT_FALSE(h.dialogs.updateCenters[0].updateAvailable);
  EXPECT_EQ(manifestRequests(), 1u);
  h.loop.fastForwardBy(5s);
  EXPECT_TRUE(home.state().updateAvailable);
  EXPECT_FALSE(home.state().checkingUpdates);
}

TEST_F(UpdateChecks, EveryThreeHoursUntilTheScreenGoes) {
  startedHome();
  ASSERT_EQ(manifestRequests(), 1u);
  h.loop.fastForwardBy(kUpdateCheckInterval - 1s);
  EXPECT_EQ(manifestRequests(), 1u);
  h.loop.fastForwardBy(1s);
  EXPECT_EQ(manifestRequests(), 2u);
  h.home.reset();
  h.loop.fastForwardBy(2 * kUpdateCheckInterval);
  EXPECT_EQ(manifestRequests(), 2u);
}

// The screen going away in the middle of a check leaves nothing running and touches nothing.
TEST_F(UpdateChecks, ScreenGoneDuringACheck) {
  serve(Json{{"latestVersion", "1.0.2+20"}}, 200, 5s);
  startedHome();
  h.home.reset();
  h.loop.fastForwardBy(10s);
  EXPECT_EQ(manifestRequests(), 1u);
}

}  // namespace
}  // namespace brem::testing
