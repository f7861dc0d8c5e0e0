// The home screen's widgets over the real controller, channels, host handlers and simulated
// platform, on mock time, offscreen: clicks and keys go through QTest.
#include "client/ui/home_view.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QEasingCurve>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "client/app/globe_math.h"
#include "client/ui/settings_view.h"
#include "tests/client/app/support/home_harness.h"
#include "tests/support/qt_application.h"

namespace brem::ui {
namespace {

using brem::testing::HomeHarness;
using brem::testing::regionEntry;
using brem::testing::runTask;

// A test sets the harness answers it needs (h.regions, h.entitled, h.http) first and then calls
// show(), because show() signs in and completes the first refresh before it returns. Answers
// changed after that reach only later requests.
class HomeViewTest : public ::testing::Test {
 protected:
  // The harness is a member and so is built before this runs. No widget may exist before the
  // application does, which is why the view is made in show() and not in the constructor.
  void SetUp() override { testing::ensureApplication<QApplication>(); }

  // A signed-in home screen, shown, with its first refresh and status sync done.
  HomeView& show() {
    h.signIn();
    // The theme callback captures the fixture, and the view works on the harness's loop, services
    // and dialogs, so the view has to be destroyed while both are alive. TearDown sees to that.
    view = std::make_unique<HomeView>(HomeView::Dependencies{h.loop, h.auth, h.http, h.settings, h.clientMessenger,
                                                             h.urls, [this] { ++themeToggles; }, "en", {},
                                                             &h.dialogs});
    view->resize(900, 540);
    view->show();
    h.loop.runUntilIdle();
    QApplication::processEvents();
    return *view;
  }

  // Two loops are in play: the harness loop carries the controller's work on mock time, and Qt's
  // carries widget events. The harness loop goes first so that the widget events its work posts
  // are delivered in the same call. Mock time does not move here, so an answer delayed by five
  // seconds is still pending afterwards.
  void settle() {
    h.loop.runUntilIdle();
    QApplication::processEvents();
  }

  static QStringList menuTexts(const QComboBox* menu) {
    QStringList texts;
    for (int i = 0; i < menu->count(); ++i) texts << menu->itemText(i);
    return texts;
  }

  // visualItemRect() gives viewport coordinates, so the click goes to the viewport and not to the
  // list itself. Nothing is scrolled, so the row has to be in view already. Row 0 is Auto, which
  // puts the region at index i of the list on row i + 1.
  static void clickRow(QListWidget* list, int row) {
    QRect box = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
  }

  // The view goes first, then the loop runs whatever work it left queued while the harness is
  // still there to serve it. A test that never called show() has a null view, and the reset does
  // nothing.
  void TearDown() override {
    view.reset();
    h.loop.runUntilIdle();
  }

  HomeHarness h;
  std::unique_ptr<HomeView> view;
  int themeToggles = 0;
};

TEST_F(HomeViewTest, DashboardShowsTheStateAndAutoResolvesOnTheGlobe) {
  // The third entry is odd on purpose. Its empty label makes the menu fall back to the region id,
  // and its "online" is the string "yes" rather than a boolean, which counts as offline, giving
  // "mars-north1 (offline)".
  h.regions = {regionEntry("us-central1", true), regionEntry("us-east1", false),
               Json{{"region", "mars-north1"}, {"label", ""}, {"online", "yes"}}};
  HomeView& home = show();
  EXPECT_EQ(home.stateLine()->text(), "Not connected");
  EXPECT_EQ(home.connectButton()->text(), "Connect");
  EXPECT_EQ(home.selectedLine()->text(), "Selected: Auto");
  EXPECT_EQ(home.subscriptionLine()->text(), "Subscription: active");
  EXPECT_EQ(menuTexts(home.locationMenu()),
            (QStringList{"Auto (fastest)", "United States • Iowa", "United States • South Carolina (offline)",
                         "mars-north1 (offline)"}));
  // Auto resolves to Iowa for the globe while the selection still reads Auto.
  EXPECT_EQ(home.globePanel()->locationLine()->fullText(), "United States • Iowa");
  EXPECT_EQ(home.globePanel()->pill()->text(), "Not connected");
  EXPECT_EQ(home.globePanel()->pqSubtitle()->text(), "Hybrid key exchange (X25519 + ML-KEM-768).");
  // Auto and the three regions. This has to hold before item(0) is read below, so it stops the
  // test on failure.
  ASSERT_EQ(home.serverList()->count(), 4);
  EXPECT_EQ(home.serverList()->item(0)->data(kRegionIdRole).toString(), "Auto");
  // isHidden() reads the widget's own hidden flag, while isVisible() would also depend on its
  // ancestors.
  EXPECT_TRUE(home.messagePanel()->isHidden());
  // A screen reader names the menu by its label.
  const auto labels = QAccessible::queryAccessibleInterface(home.locationMenu())->relations(QAccessible::Label);
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0].first->text(QAccessible::Name), "Location");

  // An offline region can still be chosen from the menu; the row list follows.
  home.locationMenu()->setFocus();
  // Each Down moves the closed menu by one entry: from Auto to Iowa, then to South Carolina, which
  // is us-east1. The selected line then shows the name without the "(offline)" that the menu adds.
  QTest::keyClick(home.locationMenu(), Qt::Key_Down);
  QTest::keyClick(home.locationMenu(), Qt::Key_Down);
  settle();
  EXPECT_EQ(home.controller().state().selectedRegionId, "us-east1");
  EXPECT_EQ(home.selectedLine()->text(), "Selected: United States • South Carolina");
  EXPECT_EQ(home.globePanel()->locationLine()->fullText(), "United States • South Carolina");
  // No settle() is needed before the next check: the click changes the controller's selection
  // before it returns.
  clickRow(home.serverList(), 0);
  EXPECT_EQ(home.controller().state().selectedRegionId, "Auto");
}

TEST_F(HomeViewTest, APayingUserIsNotAskedToSubscribeWhileSomethingRuns) {
  HomeView& home = show();
  // Set after show(), so the first refresh has already been answered at once and only the next one
  // waits the five seconds. The user is therefore known to be subscribed before the controller
  // becomes busy.
  h.http.on("GET", std::string(testing::kApiBase) + "/v1/entitlements/me",
            HttpResponse{200, R"({"entitlements":{"active":true}})"}, std::chrono::seconds(5));
  // The refresh is spawned and not waited for, which leaves the controller busy until mock time is
  // moved on. The switch is off during that time, but its subtitle must not fall back to the text
  // shown to users without a subscription.
  spawn(h.loop, home.controller().refresh());
  settle();
  ASSERT_TRUE(home.controller().state().busy);
  EXPECT_FALSE(home.globePanel()->pqSwitch()->isEnabled());
  EXPECT_EQ(home.globePanel()->pqSubtitle()->text(), "Hybrid key exchange (X25519 + ML-KEM-768).");
  h.loop.fastForwardBy(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(home.globePanel()->pqSwitch()->isEnabled());
}

// The rows a screen reader hears as checked.
QStringList checkedRows(QListWidget* list) {
  QStringList checked;
  QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(list);
  // A list without an accessible interface gives an empty result, which fails the comparisons in
  // the test below instead of crashing. A row counts only when it is both checkable and checked.
  for (int i = 0; reading && i < reading->childCount(); ++i) {
    QAccessibleInterface* row = reading->child(i);
    if (row && row->state().checkable && row->state().checked) checked << row->text(QAccessible::Name);
  }
  return checked;
}

TEST_F(HomeViewTest, TheChosenServerRowIsHeardAsChecked) {
  h.regions = {regionEntry("us-central1", true), regionEntry("us-east1", true)};
  HomeView& home = show();
  EXPECT_EQ(checkedRows(home.serverList()), QStringList{home.serverList()->item(0)->text()});
  clickRow(home.serverList(), 2);
  settle();
  ASSERT_EQ(home.controller().state().selectedRegionId, "us-east1");
  // Comparing the whole list also proves that row 0 lost its check when row 2 gained one.
  EXPECT_EQ(checkedRows(home.serverList()), QStringList{home.serverList()->item(2)->text()});
}

TEST_F(HomeViewTest, ConnectWithoutSubscriptionOpensThePromptAndStartsNothing) {
  h.entitled = false;
  // The prompt is answered with "check", so the subscription is looked up again. The harness still
  // reports none, hence the one notice, and no provisioning request may have gone out.
  h.dialogs.subscriptionAnswer = SubscriptionPromptAction::check;
  HomeView& home = show();
  EXPECT_EQ(home.globePanel()->pqSubtitle()->text(), "Subscribe to unlock.");
  EXPECT_FALSE(home.globePanel()->pqSwitch()->isEnabled());
  QTest::mouseClick(home.connectButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(h.dialogs.subscriptionPrompts, 1);
  EXPECT_TRUE(h.provisionBodies().empty());
  EXPECT_FALSE(home.controller().state().connected);
  EXPECT_EQ(h.dialogs.notices, (std::vector<std::string>{dialog_text::kSubscriptionNotYet}));
}

TEST_F(HomeViewTest, WhileConnectedTheLocationMenuAndRowsAreInert) {
  HomeView& home = show();
  clickRow(home.serverList(), 2);  // us-east1
  settle();
  ASSERT_EQ(home.controller().state().selectedRegionId, "us-east1");
  QTest::keyClick(home.connectButton(), Qt::Key_Space);
  // Waiting for the connected flag alone is not enough. The connect button is disabled while the
  // controller is busy, and the test clicks it again later to disconnect.
  h.loop.runUntil([&] { return home.controller().state().connected && !home.controller().state().busy; });
  settle();
  ASSERT_TRUE(home.controller().state().connected);
  EXPECT_EQ(home.stateLine()->text(), "Protected");
  EXPECT_EQ(home.connectButton()->text(), "Disconnect");
  EXPECT_EQ(home.globePanel()->pill()->text(), "Connected");
  EXPECT_EQ(home.globePanel()->locationLine()->fullText(), "United States • South Carolina");
  EXPECT_FALSE(home.locationMenu()->isEnabled());

  clickRow(home.serverList(), 0);
  clickRow(home.serverList(), 1);
  settle();
  EXPECT_EQ(home.controller().state().selectedRegionId, "us-east1");
  EXPECT_TRUE(home.serverList()->item(2)->data(Qt::UserRole + 5).toBool()) << "the check stays on the connected row";

  QTest::mouseClick(home.connectButton(), Qt::LeftButton);
  h.loop.runUntil([&] { return !home.controller().state().connected && !home.controller().state().busy; });
  settle();
  EXPECT_EQ(home.stateLine()->text(), "Not connected");
  EXPECT_TRUE(home.locationMenu()->isEnabled());
}

TEST_F(HomeViewTest, ReconnectingAndBlockedSayWhatTheTunnelIsAndUnblockLiftsTheBlock) {
  HomeView& home = show();
  EXPECT_TRUE(home.unblockButton()->isHidden());
  QTest::mouseClick(home.connectButton(), Qt::LeftButton);
  h.loop.runUntil([&] { return home.controller().state().connected && !home.controller().state().busy; });
  // This changes only the simulated tunnel; the sync that follows makes the controller read the
  // new status. A reasserting tunnel still counts as connected for the button, which keeps
  // offering Disconnect.
  h.connection()->setStatus(TunnelStatus::reasserting);
  runTask(h.loop, home.controller().syncTunnelStatus());
  settle();
  EXPECT_EQ(home.stateLine()->text(), "Reconnecting…");
  EXPECT_EQ(home.globePanel()->pill()->text(), "Reconnecting…");
  EXPECT_EQ(home.connectButton()->text(), "Disconnect");
  EXPECT_TRUE(home.unblockButton()->isHidden());

  // The tunnel failed and the kill switch holds the internet.
  h.connection()->setStatus(TunnelStatus::disconnected);
  // A disconnected status alone would read as "Not connected". The overlay adds the blocking flag,
  // which turns it into the blocked state, and the cause, which ends up in the message line.
  h.clientMessenger.statusOverlay = ValueMap{{"blocking", true}, {"cause", "Handshake lost."}};
  // The simulated host drops its block when "stop" arrives. Without this hook, the status read
  // after Unblock would still say blocking and the screen would stay blocked.
  h.clientMessenger.beforeTunnelCall = [this](const std::string& method) {
    if (method == "stop") h.clientMessenger.statusOverlay = ValueMap{};
  };
  runTask(h.loop, home.controller().syncTunnelStatus());
  settle();
  EXPECT_EQ(home.stateLine()->text(), "Blocked by the kill switch");
  EXPECT_FALSE(home.stateDetail()->isHidden());
  EXPECT_EQ(home.connectButton()->text(), "Connect");
  EXPECT_FALSE(home.unblockButton()->isHidden());
  EXPECT_TRUE(home.refreshButton()->isHidden()) << "Unblock takes its place";
  EXPECT_EQ(home.messageLine()->text(), "Handshake lost.");

  // Counted just before the click, so that stops made earlier in the test do not matter and
  // Unblock has to send exactly one.
  const int stopsBefore = h.clientMessenger.tunnelCallCount("stop");
  QTest::mouseClick(home.unblockButton(), Qt::LeftButton);
  h.loop.runUntil([&] { return !home.controller().state().busy; });
  settle();
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), stopsBefore + 1);
  EXPECT_EQ(home.stateLine()->text(), "Not connected");
  EXPECT_TRUE(home.stateDetail()->isHidden());
  EXPECT_TRUE(home.unblockButton()->isHidden());
  EXPECT_FALSE(home.refreshButton()->isHidden());
}

TEST_F(HomeViewTest, AccountMenuOpensSettingsWithACrossFadeAndLogOutSignsOut) {
  HomeView& home = show();
  EXPECT_EQ(home.themeButton()->toolTip(), "Switch to light mode");
  QTest::mouseClick(home.themeButton(), Qt::LeftButton);
  EXPECT_EQ(themeToggles, 1);
  // The button only calls the callback, which here just counts. The theme, and with it the
  // tooltip, changes when setTheme() is called from outside.
  home.setTheme(BremTheme::lightTheme());
  EXPECT_EQ(home.themeButton()->toolTip(), "Switch to dark mode");

  QStringList entries;
  for (QAction* action : home.accountMenu()->actions()) {
    entries << action->text();
    EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
  }
  EXPECT_EQ(entries, (QStringList{"Account", "Settings", "Help", "Log out"}));
  // The entries are picked by position, in the order checked just above: 1 is Settings, 2 is Help,
  // 3 is Log out.
  home.accountMenu()->actions()[1]->trigger();
  settle();
  EXPECT_TRUE(home.controller().state().showSettings);
  // The settings page already counts as the shown one before finishCrossFade() is called.
  EXPECT_EQ(home.shownPage(), static_cast<QWidget*>(home.settingsPage()));
  home.finishCrossFade();

  home.accountMenu()->actions()[2]->trigger();
  settle();
  EXPECT_EQ(h.urls.opened.back(), "https://web.test/contactus");

  home.accountMenu()->actions()[3]->trigger();
  settle();
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
}

TEST_F(HomeViewTest, TheBellShowsAnUpdateAndOpensTheUpdateCenter) {
  // Registered before show(), because the dot is expected as soon as the first round of requests
  // is done.
  h.http.on("GET", "https://web.test/app-updates/linux.json",
            HttpResponse{200, R"({"latestVersion":"99.0.0+1","downloadUrl":"https://web.test/download"})"});
  HomeView& home = show();
  EXPECT_TRUE(home.showsUpdateDot());
  EXPECT_EQ(home.notificationsButton()->toolTip(), "Update available");
  QTest::mouseClick(home.notificationsButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(h.dialogs.updateCenters.size(), 1u);
  EXPECT_TRUE(h.dialogs.updateCenters[0].updateAvailable);
}

TEST_F(HomeViewTest, OddRegionEntriesAndAHugeListNeitherCrashNorStall) {
  h.regions = {Json("not an object"), Json{{"region", 42}}, Json{{"label", "No id"}}, Json(nullptr),
               Json{{"region", "asia-southeast1"}, {"online", true}}};
  for (int i = 0; i < 3000; ++i) h.regions.push_back(regionEntry("r" + std::to_string(i), i % 2 == 0));
  HomeView& home = show();
  // What the service answer keeps of the list (entries that are not objects are dropped there).
  const auto& kept = home.controller().state().regions;
  // The string and the null are dropped, so 3005 entries become 3003, and the menu holds 3004 with
  // Auto. A numeric id is kept as the text "42", and an entry with only a label is kept under that
  // label.
  ASSERT_EQ(kept.size(), h.regions.size() - 2);
  ASSERT_EQ(home.locationMenu()->count(), static_cast<int>(kept.size()) + 1);
  EXPECT_EQ(home.locationMenu()->itemText(1), "42 (offline)");
  EXPECT_EQ(home.locationMenu()->itemText(2), "No id (offline)");
  EXPECT_EQ(home.locationMenu()->itemText(3), "Singapore");
  EXPECT_EQ(home.serverList()->count(), static_cast<int>(kept.size()) + 1);
  clickRow(home.serverList(), 3);
  settle();
  EXPECT_EQ(home.controller().state().selectedRegionId, "asia-southeast1");
  // The globe's line does not collapse equal title and subtitle.
  EXPECT_EQ(home.globePanel()->locationLine()->fullText(), "Singapore • Singapore");
}

TEST_F(HomeViewTest, WindowBecomingActiveAgainResumesAndDrainsCallbacks) {
  HomeView& home = show();
  // Time moves before the reads are counted, so a refresh that falls due in these seconds is not
  // mistaken for one caused by the activation.
  h.loop.fastForwardBy(std::chrono::seconds(13));
  const auto readsBefore = h.http.requestsTo("/v1/entitlements/me").size();
  h.bridge.queueAuthCallback("zoriver://open");
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(home.window(), &activate);
  settle();
  // The resume's own refresh, and the refresh signal drained from the queue.
  EXPECT_EQ(h.http.requestsTo("/v1/entitlements/me").size(), readsBefore + 2);
}

// At a large desktop font the controls that hold text grow with it instead of cutting it.
TEST_F(HomeViewTest, AtALargeDesktopFontTextHoldersGrowWithIt) {
  // The application and its font are shared by the tests of this process, so the original font is
  // put back when the test body ends.
  struct DesktopFont {
    QFont original = QApplication::font();
    ~DesktopFont() { QApplication::setFont(original); }
  } desktop;
  QFont large = desktop.original;
  large.setPointSize(22);
  // Set before show(), so the view is built with the large font from the start.
  QApplication::setFont(large);
  HomeView& home = show();
  home.resize(1800, 1100);  // the window grows with the font as the program's does
  settle();
  QComboBox* location = home.locationMenu();
  EXPECT_GE(location->height(), location->sizeHint().height());
  for (BremButton* button : {home.connectButton(), home.refreshButton()}) {
    EXPECT_GE(button->height(), button->sizeHint().height()) << button->text().toStdString();
  }
  // A server row holds its title over its subtitle.
  const int needed = QFontMetrics(themedFont(13, QFont::DemiBold)).height() +
                     QFontMetrics(themedFont(11, QFont::Normal)).height() + 12;
  // Row 1 is the first region; row 0 is Auto.
  EXPECT_GE(home.serverList()->visualItemRect(home.serverList()->item(1)).height(), needed);
}

// Animation time that moves only when the test says so, for every Qt animation of the thread.
class SteppedAnimationTime final : public QAnimationDriver {
 public:
  // Installing replaces the thread's default driver, so Qt animations stand still between steps
  // instead of following real time.
  SteppedAnimationTime() { install(); }
  ~SteppedAnimationTime() override { uninstall(); }
  [[nodiscard]] qint64 elapsed() const override { return ms_; }
  void step(qint64 ms) {
    // The time is raised first because advance() makes the running animations read elapsed().
    ms_ += ms;
    advance();
  }

 private:
  qint64 ms_ = 0;
};

// Where a turn from `from` by `delta` stands `ms` into its 950 ms.
double turnAngle(double from, double delta, int ms) {
  // OutCubic is 1 − (1 − t)³. At 475 ms t is 0.5, so the globe has already covered 0.875 of the
  // turn.
  return from + delta * QEasingCurve(QEasingCurve::OutCubic).valueForProgress(ms / double(kGlobeTurnMs));
}

TEST_F(HomeViewTest, GlobeTurnsTheShortWayAndRestartsFromTheSettledAngle) {
  // Made before the view, so that no animation of the globe starts on real time.
  SteppedAnimationTime clock;
  h.regions = {regionEntry("us-west1", true), regionEntry("australia-southeast1", true),
               regionEntry("europe-west3", true)};
  HomeView& home = show();
  GlobeCanvas* globe = home.globePanel()->canvas();
  clickRow(home.serverList(), 1);  // Oregon
  settle();
  globe->finishTurn();
  const double oregon = globe->settledAngle();
  ASSERT_NEAR(oregon, globe::angleForMapX(0.1592), 1e-9);
  clock.step(1);  // the clock and the animations agree on "now" before a turn starts

  // Sydney: west across the Pacific, −1.50 rather than +4.78.
  const double west = globe::shortestDelta(oregon, globe::angleForMapX(0.92));
  ASSERT_NEAR(west, -1.5029, 1e-3);
  clickRow(home.serverList(), 2);
  settle();
  ASSERT_TRUE(globe->isTurning());
  clock.step(300);
  // 300 of 950 ms gives about 0.68 of the turn, so the picture stands about 1.02 radians west of
  // Oregon.
  const double drawn = globe->currentAngle();
  ASSERT_NEAR(drawn, turnAngle(oregon, west, 300), 1e-3);

  // Frankfurt while the picture is a full radian past Oregon. From the settled angle the short
  // way is east (+2.29); from the drawn one it would be west (−2.97).
  clickRow(home.serverList(), 3);
  settle();
  const double frankfurt = globe::angleForMapX(0.5241);
  const double delta = globe::shortestDelta(oregon, frankfurt);
  ASSERT_GT(delta, 0);
  // From the drawn angle Frankfurt is 2.29 + 1.02 = 3.31 radians east, just over π, so the short
  // way flips to the west. This guards the test itself: were both starts to turn the same way, it
  // could not tell them apart by direction.
  ASSERT_LT(globe::shortestDelta(drawn, frankfurt), 0) << "the two starts must turn different ways";
  // The settled angle stays at Oregon until a turn finishes, so the interrupted turn is dropped
  // and the picture jumps back there. The clock has not been stepped since the click, so the new
  // turn is still at its start.
  EXPECT_NEAR(globe->currentAngle(), oregon, 1e-3);
  clock.step(475);
  EXPECT_NEAR(globe->currentAngle(), turnAngle(oregon, delta, 475), 1e-3);
  // The rest of the 950 ms, which ends the turn exactly on its target and makes that the settled
  // angle.
  clock.step(kGlobeTurnMs - 475);
  settle();
  EXPECT_FALSE(globe->isTurning());
  EXPECT_NEAR(globe->settledAngle(), frankfurt, 1e-9);

  // The turn is over, yet the clocks still run while the globe is shown. They have to stop when it
  // is hidden and start again when it is shown.
  EXPECT_TRUE(globe->clocksRunning());
  home.hide();
  EXPECT_FALSE(globe->clocksRunning());
  home.show();
  EXPECT_TRUE(globe->clocksRunning());
}

TEST_F(HomeViewTest, WhileSomethingRunsOnlyLogOutWorks) {
  HomeView& home = show();
  h.http.on("GET", std::string(testing::kApiBase) + "/v1/entitlements/me",
            HttpResponse{200, R"({"entitlements":{"active":true}})"}, std::chrono::seconds(5));
  spawn(h.loop, home.controller().refresh());
  settle();
  ASSERT_TRUE(home.controller().state().busy);
  // The list type is spelled out because the controls have different pointer types, from which a
  // plain braced list could not deduce one.
  for (QWidget* control : std::initializer_list<QWidget*>{home.connectButton(), home.refreshButton(),
                                                          home.notificationsButton(), home.locationMenu(),
                                                          home.globePanel()->pqSwitch()}) {
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  }
  EXPECT_TRUE(home.accountButton()->isEnabled()) << "Log out lives behind it";
  clickRow(home.serverList(), 2);
  settle();
  EXPECT_EQ(home.controller().state().selectedRegionId, "Auto");

  // Account, Settings and Help are ignored; Log out signs out at once.
  const QList<QAction*> entries = home.accountMenu()->actions();
  for (int i = 0; i < 3; ++i) entries[i]->trigger();
  settle();
  EXPECT_FALSE(home.controller().state().showSettings);
  EXPECT_TRUE(h.urls.opened.empty());
  // Mock time has not moved, so the delayed entitlement read is still unanswered: signing out does
  // not wait for it.
  entries[3]->trigger();
  settle();
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
}

}  // namespace
}  // namespace brem::ui
