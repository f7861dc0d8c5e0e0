// The settings view and the home screen's Qt dialogs over the real controller, channels, host
// handlers and simulated platform, on mock time, offscreen: clicks and keys go through QTest.
#include "client/ui/settings_view.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "client/ui/home_dialogs_qt.h"
#include "client/ui/toggle_switch.h"
#include "client/ui/update_center_dialog.h"
#include "client/ui/widgets.h"
#include "tests/client/app/support/home_harness.h"
#include "tests/support/qt_application.h"

namespace brem::ui {
namespace {

using brem::testing::HomeHarness;
using brem::testing::runTask;

// Searches all descendants, not just direct children, for an exact text match and returns the
// first one, so a text used twice gives whichever Qt lists first. Null means no such button;
// click() turns that into a test failure, so its callers pass the result straight on.
QPushButton* buttonNamed(const QWidget* parent, const QString& text) {
  for (QPushButton* button : parent->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// isVisibleTo() asks whether a label would show if the parent did, so the result leaves out labels
// hidden within the dialog but does not depend on the dialog being on screen itself.
QStringList labelTexts(const QWidget* parent) {
  QStringList texts;
  for (const QLabel* label : parent->findChildren<QLabel*>()) {
    if (!label->text().isEmpty() && label->isVisibleTo(parent)) texts << label->text();
  }
  return texts;
}

// A test first adjusts the harness (entitlement, tray, login item outcome, scripted answers) and
// then calls show(), because show() signs in, refreshes and reads the host's preferences before it
// builds the view. A change made later reaches the view only through another controller call.
class SettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication<QApplication>();
    // The installed version the update tests compare with: the feed below offers 1.0.2+20, which
    // is newer than 1.0.1+14. A test that needs another answer scripts the same address again, and
    // the later answer is the one served.
    h.settings.appVersion = "1.0.1+14";
    h.http.on("DELETE", std::string(testing::kApiBase) + "/v1/account", HttpResponse{200, "{}"});
    h.http.on("POST", std::string(testing::kApiBase) + "/v1/billing/checkout-session",
              HttpResponse{200, R"({"url":"https://billing.test/checkout"})"});
    h.http.on("GET", "https://web.test/app-updates/linux.json",
              HttpResponse{200, R"({"latestVersion":"1.0.2+20","notes":"Faster connects."})"});
  }
  void TearDown() override {
    // The view goes before its controller, the dialogs' windows with the anchor.
    view.reset();
    // The controller was built with a reference to the dialogs object, which is still alive here;
    // unless a test dropped it earlier, it goes with the fixture's members.
    h.home.reset();
    anchor.reset();
    // Closing the windows can finish asks that were still waiting. Their tasks need the mock loop,
    // so they run here while the harness exists.
    settle();
  }

  // A signed-in controller with the real Qt dialogs, refreshed and with the host's preferences
  // read, and the view shown.
  SettingsView& show() {
    // The anchor comes first because the dialogs and the view both take it as their parent, and
    // the dialogs come before the controller, which keeps using them through its dependencies.
    anchor = std::make_unique<QWidget>();
    anchor->resize(640, 900);
    dialogs = std::make_unique<QtHomeDialogs>(h.loop, anchor.get());
    h.signIn();
    h.home = std::make_unique<HomeController>(HomeController::Dependencies{
        h.loop, h.auth, h.http, h.settings, h.clientMessenger, *dialogs, h.urls, {}});
    runTask(h.loop, h.home->refresh());
    runTask(h.loop, h.home->loadNativePrefs());
    // The view has two owners, this pointer and its Qt parent. Resetting the pointer first is
    // fine, since a deleted child leaves its parent's list; deleting the anchor first would leave
    // the pointer dangling.
    view = std::make_unique<SettingsView>(*h.home, anchor.get());
    view->resize(anchor->size());
    anchor->show();
    settle();
    return *view;
  }

  // Both loops until neither has work: dialog answers come back through Qt's queue, the
  // controller's work through the mock loop.
  void settle() {
    // A fixed number of rounds, since one side's work can queue more for the other. Running the
    // mock loop until idle does not advance its clock: a reply delayed by five seconds stays
    // pending here and needs fastForwardBy() or runUntil().
    for (int i = 0; i < 20; ++i) {
      QApplication::processEvents();
      h.loop.runUntilIdle();
    }
    // One more turn for Qt events posted by the last round of the mock loop.
    QApplication::processEvents();
  }
  void click(QAbstractButton* button) {
    // A failed ASSERT leaves only this helper, so the calling test records the failure and carries
    // on with its next line.
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }

  // Declared first and so destroyed last: the dialogs object was given this harness's loop and
  // must not outlive it.
  HomeHarness h;
  std::unique_ptr<QWidget> anchor;
  std::unique_ptr<QtHomeDialogs> dialogs;
  std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, SwitchesStoreTheirKeysAndTellTheHost) {
  SettingsView& settings = show();
  EXPECT_EQ(settings.emailLabel()->text(), "user@example.com");
  EXPECT_EQ(settings.accessValue()->text(), "Active");
  EXPECT_EQ(settings.subscriptionButton()->text(), "Manage subscription");

  // The kill switch starts on and the other two off, so one click each stores false, true and
  // true.
  click(settings.killSwitch());
  click(settings.autoConnectSwitch());
  click(settings.tcpModeSwitch());
  EXPECT_EQ(h.clientStore->getBool(keys::kKillSwitchEnabled), false);
  EXPECT_EQ(h.clientStore->getBool(keys::kAutoConnectEnabled), true);
  EXPECT_EQ(h.clientStore->getBool(keys::kTcpMode), true);
  EXPECT_FALSE(settings.killSwitch()->isOn());
  EXPECT_TRUE(settings.autoConnectSwitch()->isOn());
  EXPECT_TRUE(settings.tcpModeSwitch()->isOn());

  click(settings.launchAtLoginSwitch());
  EXPECT_TRUE(h.hostPreferences->launchAtLogin());
  // One click makes exactly one request to the system's login items, in addition to the stored
  // preference.
  EXPECT_EQ(h.loginItems.requests, std::vector<bool>{true});
  EXPECT_TRUE(settings.launchAtLoginSwitch()->isOn());

  // Space on a focused switch acts like a click.
  settings.menuBarSwitch()->setFocus();
  // The tray icon starts shown, so one key press turns it off and the host's window hears a single
  // hide.
  QTest::keyClick(settings.menuBarSwitch(), Qt::Key_Space);
  settle();
  EXPECT_FALSE(h.hostPreferences->showInMenuBar());
  EXPECT_EQ(h.window.calls, std::vector<std::string>{"menuBar:hide"});
  EXPECT_FALSE(settings.menuBarSwitch()->isOn());
}

TEST_F(SettingsViewTest, TcpModeDisconnectsFirstAutoConnectDoesNot) {
  SettingsView& settings = show();
  runTask(h.loop, h.home->connectWireGuard());
  ASSERT_TRUE(h.home->state().connected);
  // The contrast case: this setting is stored without touching the running tunnel, so the
  // connection must survive the click.
  click(settings.autoConnectSwitch());
  EXPECT_TRUE(h.home->state().connected);
  // The settle() inside click() does not move the clock, so the work may still be under way when
  // it returns. The wait that follows needs both conditions: an idle controller alone would not
  // show that the new mode has been taken over.
  click(settings.tcpModeSwitch());
  // The disconnect waits for the tunnel on loop time.
  h.loop.runUntil([this] { return !h.home->state().busy && h.home->state().tcpMode; });
  EXPECT_FALSE(h.home->state().connected);
  EXPECT_EQ(h.connection()->status(), TunnelStatus::disconnected);
  EXPECT_EQ(h.clientStore->getBool(keys::kTcpMode), true);
}

TEST_F(SettingsViewTest, NotEntitledLocksTheVpnSwitchesAndOffersACheckout) {
  // Must come before show(), whose refresh reads the entitlement.
  h.entitled = false;
  SettingsView& settings = show();
  for (ToggleSwitch* toggle : {settings.killSwitch(), settings.autoConnectSwitch(), settings.tcpModeSwitch()}) {
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_EQ(settings.subtitleOf(toggle)->text(), "Subscribe to unlock.");
  }
  EXPECT_EQ(settings.accessValue()->text(), "Inactive");
  EXPECT_EQ(settings.statusValue()->text(), "none");
  // A click that reaches a locked switch anyway changes nothing.
  settings.killSwitch()->requested(false);
  settle();
  // The signal was emitted directly, past the disabled widget, so this checks the refusal behind
  // the switch as well. The kill switch was on and the request was for off; it has to remain on.
  EXPECT_TRUE(h.home->state().killSwitchEnabled);

  ASSERT_EQ(settings.subscriptionButton()->text(), "Subscribe");
  // The same button serves both states. Without an entitlement it asks for a checkout session and
  // opens the address from the scripted answer.
  click(settings.subscriptionButton());
  EXPECT_EQ(h.urls.opened, std::vector<std::string>{"https://billing.test/checkout"});
}

TEST_F(SettingsViewTest, TaskbarAndTrayAreNeverBothOff) {
  SettingsView& settings = show();
  // Tray off, then taskbar off: the tray comes back, and the host hears both, in order.
  click(settings.menuBarSwitch());
  click(settings.dockSwitch());
  // This also sets up the second half: the taskbar entry is now off and the tray icon on, so the
  // next click on the tray switch would turn off the last one.
  EXPECT_FALSE(settings.dockSwitch()->isOn());
  EXPECT_TRUE(settings.menuBarSwitch()->isOn());
  // The first click gives the hide; the second gives the accessory policy and then the show that
  // brings the tray back.
  EXPECT_EQ(h.window.calls, (std::vector<std::string>{"menuBar:hide", "policy:accessory", "menuBar:show"}));
  // Bringing the tray back is a correction, not a refusal, so there is nothing to tell the person.
  EXPECT_FALSE(settings.messageLine()->isVisible());

  // Taskbar off, then tray off: refused, the switch stays on and the view says why.
  click(settings.menuBarSwitch());
  EXPECT_TRUE(settings.menuBarSwitch()->isOn());
  EXPECT_TRUE(h.hostPreferences->showInMenuBar());
  EXPECT_TRUE(settings.messageLine()->isVisible());
  EXPECT_EQ(settings.messageLine()->text(),
            "Keep either the taskbar entry or the tray icon enabled so you can reopen BREM VPN.");
}

TEST_F(SettingsViewTest, ARefusalShowsWhereverThePanelsAreScrolled) {
  // Makes the platform turn the request down, which is what produces the message checked below.
  h.loginItems.outcome = LoginItems::Outcome::unsupported;
  SettingsView& settings = show();
  // The window's height: the panels do not fit and the person scrolls to the last switch.
  anchor->resize(900, 600);
  // No layout ties the view to the anchor, so it has to be resized by hand each time.
  view->resize(anchor->size());
  settle();
  auto* scroll = settings.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(settings.launchAtLoginSwitch());
  // Guards the premise: with the panels still at the top, the rest would pass without showing
  // anything about scrolling.
  ASSERT_GT(scroll->verticalScrollBar()->value(), 0);

  click(settings.launchAtLoginSwitch());

  QLabel* message = settings.messageLine();
  EXPECT_EQ(message->text(), "Launch at login is not supported on this desktop");
  EXPECT_TRUE(message->isVisible());
  // A label inside the scroll area would move with the panels and could end up out of sight while
  // still counting as visible.
  EXPECT_FALSE(scroll->isAncestorOf(message));
  // Inside the view's own rectangle, whatever the scroll position.
  const QRect shown(message->mapTo(&settings, QPoint(0, 0)), message->size());
  // The whole label must fit. In a view 600 high, a label 30 high at y 560 ends at row 589 and
  // passes; at y 580 it would end at 609 and fail, although isVisible() is true for both.
  EXPECT_TRUE(settings.rect().contains(shown)) << shown.y() << " of " << settings.height();
  // What a screen reader reads from the line (the alert event itself needs a desktop's
  // accessibility bridge, which the offscreen platform does not have).
  EXPECT_EQ(QAccessible::queryAccessibleInterface(message)->text(QAccessible::Name), message->text());
}

TEST_F(SettingsViewTest, SwitchesTellAssistiveTechnologyTheirState) {
  SettingsView& settings = show();
  // Launch at login starts off, the kill switch on.
  struct Case {
    ToggleSwitch* toggle;
    bool on;
  };
  // One switch that starts off and one that starts on, so an interface that reported a constant
  // state would fail one of the cases.
  for (const Case& c : {Case{settings.launchAtLoginSwitch(), false}, Case{settings.killSwitch(), true}}) {
    QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(c.toggle);
    ASSERT_NE(reading, nullptr);
    SCOPED_TRACE(reading->text(QAccessible::Name).toStdString());
    EXPECT_TRUE(reading->state().checkable);
    // Qt keeps this flag as a one-bit integer field; the cast makes it a bool like the expected
    // value.
    EXPECT_EQ(static_cast<bool>(reading->state().checked), c.on);
    EXPECT_EQ(reading->text(QAccessible::Description), c.on ? "on" : "off");
  }
  click(settings.launchAtLoginSwitch());
  QAccessibleInterface* launch = QAccessible::queryAccessibleInterface(settings.launchAtLoginSwitch());
  EXPECT_TRUE(launch->state().checked);
  EXPECT_EQ(launch->text(QAccessible::Description), "on");
  EXPECT_EQ(launch->text(QAccessible::Name), "Launch at startup");
}

TEST_F(SettingsViewTest, SaysTheTaskbarEntryStaysWithoutATray) {
  h.window.tray = false;
  SettingsView& settings = show();
  EXPECT_TRUE(settings.trayNote()->isVisible());
  EXPECT_TRUE(settings.trayNote()->text().contains("taskbar entry"));

  h.window.tray = true;
  // Whether there is a tray is read along with the host's preferences, so the view learns of the
  // change only by loading them again. The note must then disappear from the existing view.
  runTask(h.loop, h.home->loadNativePrefs());
  settle();
  EXPECT_FALSE(settings.trayNote()->isVisible());
}

TEST_F(SettingsViewTest, BusyDisablesWhatTheRulesSay) {
  SettingsView& settings = show();
  // A refresh keeps the controller busy until the entitlement answers.
  h.http.on("GET", std::string(testing::kApiBase) + "/v1/entitlements/me",
            HttpResponse{200, R"({"entitlements":{"active":true}})"}, std::chrono::seconds(5));
  bool refreshed = false;
  // The controller and the flag are passed as parameters, not captured: the lambda is a temporary
  // that is gone after this statement, while a coroutine keeps its parameters in its own frame.
  // Both referenced objects must outlive the task, which ends when the clock is moved on below.
  spawn(h.loop, [](HomeController& home, bool& done) -> Task<void> {
    co_await home.refresh();
    done = true;
  }(*h.home, refreshed));
  settle();
  ASSERT_TRUE(h.home->state().busy);
  EXPECT_FALSE(settings.backButton()->isEnabled());
  EXPECT_FALSE(settings.menuBarSwitch()->isEnabled());
  EXPECT_FALSE(settings.dockSwitch()->isEnabled());
  EXPECT_FALSE(settings.launchAtLoginSwitch()->isEnabled());
  EXPECT_FALSE(settings.languageBox()->isEnabled());
  EXPECT_FALSE(settings.deleteButton()->isEnabled());
  EXPECT_FALSE(settings.subscriptionButton()->isEnabled());
  // Signing out is the exception and stays possible while other work is running.
  EXPECT_TRUE(settings.signOutButton()->isEnabled());
  // Exactly the scripted delay, so the entitlement answer arrives and the refresh can finish.
  h.loop.fastForwardBy(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(settings.deleteButton()->isEnabled());
  EXPECT_TRUE(settings.backButton()->isEnabled());
}

TEST_F(SettingsViewTest, LanguageChoiceGoesToTheShell) {
  SettingsView& settings = show();
  std::vector<std::string> chosen;
  // An unknown code falls back to English. The final check on the chosen codes also shows that
  // this initial selection does not call the callback.
  settings.setLanguage("xx", [&chosen](std::string code) { chosen.push_back(std::move(code)); });
  EXPECT_EQ(settings.languageBox()->currentData().toString(), "en");
  EXPECT_EQ(settings.languageBox()->count(), 10);
  const int french = settings.languageBox()->findData("fr");
  ASSERT_GE(french, 0);
  EXPECT_EQ(settings.languageBox()->itemText(french), "French");
  const auto labels = QAccessible::queryAccessibleInterface(settings.languageBox())->relations(QAccessible::Label);
  ASSERT_EQ(labels.size(), 1) << "a screen reader names the menu by its label";
  EXPECT_EQ(labels[0].first->text(QAccessible::Name), "App language");
  // Qt emits this signal for a person's choice and not for a change made by code, so emitting it
  // stands for picking the entry.
  settings.languageBox()->activated(french);
  EXPECT_EQ(chosen, std::vector<std::string>{"fr"});
}

TEST_F(SettingsViewTest, DeleteAccountAsksFirst) {
  SettingsView& settings = show();
  auto deletions = [this] {
    std::size_t count = 0;
    // Adds one for each request whose method is DELETE, so other requests to the same path do not
    // count.
    for (const HttpRequest& request : h.http.requestsTo("/v1/account")) count += request.method == "DELETE";
    return count;
  };
  // Cancel, then Escape: nothing is deleted and nobody is signed out.
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "escape" : "cancel");
    click(settings.deleteButton());
    // Fetched again for each opening, as a pointer from an earlier round belongs to a dialog that
    // has been closed.
    QDialog* dialog = dialogs->openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->parentWidget(), anchor->window());
    const QStringList texts = labelTexts(dialog);
    EXPECT_TRUE(texts.contains("Delete account?"));
    EXPECT_TRUE(texts.contains(dialog_text::kDeleteBody));
    if (escape) {
      QTest::keyClick(dialog, Qt::Key_Escape);
      settle();
    } else {
      click(buttonNamed(dialog, "Cancel"));
    }
    EXPECT_EQ(dialogs->openDialog(), nullptr);
    EXPECT_EQ(deletions(), 0u);
    EXPECT_TRUE(h.home->isSignedIn());
  }

  click(settings.deleteButton());
  QDialog* dialog = dialogs->openDialog();
  ASSERT_NE(dialog, nullptr);
  click(buttonNamed(dialog, "Delete"));
  // The deletion and the sign-out that follows may need loop time, so wait for the controller to
  // be idle before counting.
  h.loop.runUntil([this] { return !h.home->state().busy; });
  EXPECT_EQ(deletions(), 1u);
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
}

// The update center as the notifications button opens it: the texts for an available update,
// download keeps it open, and "Check again" against a failing site reopens it with the old
// result and shows the failure.
TEST_F(SettingsViewTest, UpdateCenterTexts) {
  show();
  // Gives the controller a result before the dialog opens, so there is a headline, a check time
  // and notes to show.
  runTask(h.loop, h.home->checkForUpdates(UpdateCheckMode::silent));
  // Spawned rather than run to completion, because the task waits for an answer the test gives
  // only later.
  spawn(h.loop, h.home->openUpdateCenter());
  settle();
  // The cast also checks the kind of dialog: any other one becomes null and fails the assert.
  auto* center = dynamic_cast<UpdateCenterDialog*>(dialogs->openDialog());
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(center->windowTitle(), "Notifications");
  EXPECT_EQ(center->headline()->text(), "Update available: 1.0.2+20");
  EXPECT_EQ(center->installedLine()->text(), "Installed version: 1.0.1+14");
  ASSERT_NE(center->lastCheckedLine(), nullptr);
  // Exact equality works because the mock clock has not moved since the check.
  EXPECT_EQ(center->lastCheckedLine()->text(), "Last checked: " + formatCheckTime(h.loop.wallNow()));
  // The line above uses the same formatter for its expected value and would accept any format, so
  // the pattern pins the layout down to three digits of milliseconds.
  EXPECT_TRUE(QRegularExpression(R"(^Last checked: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)")
                  .match(center->lastCheckedLine()->text())
                  .hasMatch());
  ASSERT_NE(center->notesLine(), nullptr);
  EXPECT_EQ(center->notesLine()->text(), "Faster connects.");
  EXPECT_EQ(center->checkAgainButton()->text(), "Check again");
  EXPECT_TRUE(center->checkAgainButton()->isEnabled());
  EXPECT_EQ(center->secondButton()->text(), "Download update");

  click(center->secondButton());
  EXPECT_EQ(h.urls.opened, std::vector<std::string>{"https://web.test/download/"});
  // The same object, not a new dialog with the same texts.
  EXPECT_EQ(dialogs->openDialog(), center);
  EXPECT_FALSE(center->failureLine()->isVisible());
  // From here the launcher reports failure, so the same button must show the line that was hidden
  // after the successful click.
  h.urls.opens = false;
  click(center->secondButton());
  EXPECT_TRUE(center->failureLine()->isVisible());
  EXPECT_EQ(center->failureLine()->text(), kCouldNotOpenBrowser);

  h.http.on("GET", "https://web.test/app-updates/linux.json", HttpResponse{503, "busy"});
  click(center->checkAgainButton());
  // The first dialog is finished with by now; only the reopened one is used from here on.
  EXPECT_EQ(h.home->state().message, "Update check failed: Update service returned 503");
  auto* reopened = dynamic_cast<UpdateCenterDialog*>(dialogs->openDialog());
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->headline()->text(), "Update available: 1.0.2+20");
  EXPECT_TRUE(view->messageLine()->isVisible());
  EXPECT_EQ(view->messageLine()->text(), "Update check failed: Update service returned 503");
  QTest::keyClick(reopened, Qt::Key_Escape);
  settle();
  EXPECT_EQ(dialogs->openDialog(), nullptr);
}

TEST_F(SettingsViewTest, UpdateCenterWhenUpToDate) {
  // The feed names the installed version and carries no notes, so the notes line is absent
  // altogether and the second button closes the dialog instead of downloading.
  h.http.on("GET", "https://web.test/app-updates/linux.json", HttpResponse{200, R"({"latestVersion":"1.0.1+14"})"});
  show();
  spawn(h.loop, h.home->openUpdateCenter());
  settle();
  auto* center = dynamic_cast<UpdateCenterDialog*>(dialogs->openDialog());
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(center->headline()->text(), "BREM VPN is up to date.");
  EXPECT_EQ(center->notesLine(), nullptr);
  EXPECT_EQ(center->secondButton()->text(), "Close");
  click(center->secondButton());
  EXPECT_EQ(dialogs->openDialog(), nullptr);
}

TEST_F(SettingsViewTest, SubscriptionPromptAndItsNotice) {
  h.entitled = false;
  show();
  spawn(h.loop, h.home->onConnectPressed());
  settle();
  QDialog* prompt = dialogs->openDialog();
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(labelTexts(prompt).contains("Subscription required"));
  for (const char* action : {"Not now", "Check for subscription", "Subscribe"}) {
    EXPECT_NE(buttonNamed(prompt, action), nullptr) << action;
  }
  // Changed while the prompt is open, as if the person had subscribed meanwhile; only the new
  // check can discover it.
  h.entitled = true;
  click(buttonNamed(prompt, "Check for subscription"));
  ASSERT_NE(dialogs->notice(), nullptr);
  EXPECT_TRUE(dialogs->notice()->isVisible());
  EXPECT_EQ(dynamic_cast<QLabel*>(dialogs->notice())->text(), dialog_text::kSubscriptionDetected);
  // At the bottom of the anchor.
  EXPECT_GT(dialogs->notice()->geometry().center().y(), anchor->height() / 2);
  // Finding the subscription does not carry on with the connection that raised the prompt.
  EXPECT_EQ(h.home->state().connected, false);
}

// The dialogs object may go while a dialog it opened is still up: the ask still completes,
// with the cautious answer once the window goes.
TEST_F(SettingsViewTest, AskEndsWhenItsWindowGoes) {
  show();
  spawn(h.loop, h.home->deleteAccount());
  settle();
  ASSERT_NE(dialogs->openDialog(), nullptr);
  // The open dialog belongs to the anchor's window and survives this. The controller now refers to
  // a dialogs object that is gone, so nothing after this point may make it ask again.
  dialogs.reset();
  // Gives up the pointer's ownership, because otherwise TearDown would delete the view a second
  // time after the anchor had done so.
  static_cast<void>(view.release());  // deleted with the anchor
  anchor.reset();
  settle();
  for (const HttpRequest& request : h.http.requests()) EXPECT_NE(request.method, "DELETE");
  // An ask left hanging would keep the controller busy, so this shows that the task ran to its
  // end, and the loop above that it ended without deleting the account.
  EXPECT_FALSE(h.home->state().busy);
}

}  // namespace
}  // namespace brem::ui
