// The root view over a real client root on mock time: which screen is shown as the session
// changes, and the layout direction the language implies.
#include "client/ui/root_view.h"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include "client/ui/home_view.h"
#include "client/ui/login_view.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/qt_application.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::ui {
namespace {

using brem::testing::runTask;

class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication<QApplication>();
    SmokeHooks hooks;
    hooks.environment = [](const char*) { return std::nullopt; };
    hooks.exitProcess = [](int) { ADD_FAILURE() << "no self-check was asked for"; };
    root = std::make_unique<BremAppRoot>(loop, http, BuildSettings::defaults(), pair.client(),
                                         [] { return std::string("en"); }, dir.path() / "client-settings.json",
                                         std::move(hooks));
    view = std::make_unique<BremRootView>(*root, urls);
    view->resize(900, 600);
    view->show();
  }

  // The loop and Qt's, until both are quiet: replaced screens are deleted on Qt's next turn.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop.runUntilIdle();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QApplication::processEvents();
    }
  }

  void TearDown() override {
    view.reset();
    loop.runUntilIdle();
  }

  testing::TempDir dir;
  MockTimeEventLoop loop;
  FakeHttpClient http{loop};
  MessengerPair pair{loop, loop};
  RecordingUrlLauncher urls;
  std::unique_ptr<BremAppRoot> root;
  std::unique_ptr<BremRootView> view;
};

// Splash until start-up has finished, then the login screen, the home screen once signed in,
// and the login screen again after signing out; one screen at a time, the old one gone.
TEST_F(RootViewTest, FollowsTheSessionFromSplashToLoginToHomeAndBack) {
  settle();
  EXPECT_EQ(view->shownScreen(), AppScreen::splash);
  ASSERT_NE(view->currentScreen(), nullptr);
  EXPECT_EQ(view->loginView(), nullptr);

  root->start();
  ASSERT_TRUE(loop.runUntil([&] { return root->isStarted(); }));
  settle();
  EXPECT_EQ(view->shownScreen(), AppScreen::login);
  QPointer<LoginView> login = view->loginView();
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  EXPECT_EQ(view->homeView(), nullptr);

  runTask(loop, root->authController()->importSessionTokens("someone@example.com", 3600, "a.b.c", "refresh"));
  settle();
  EXPECT_EQ(view->shownScreen(), AppScreen::home);
  ASSERT_NE(view->homeView(), nullptr);
  EXPECT_TRUE(view->homeView()->isVisible());
  EXPECT_EQ(view->loginView(), nullptr);
  EXPECT_TRUE(login.isNull()) << "the login screen is deleted once replaced";

  QPointer<HomeView> home = view->homeView();
  runTask(loop, root->authController()->signOut());
  settle();
  EXPECT_EQ(view->shownScreen(), AppScreen::login);
  EXPECT_NE(view->loginView(), nullptr);
  EXPECT_TRUE(home.isNull()) << "the home screen and its controller end with the session";
}

// Arabic and Urdu are written right to left: the whole window mirrors, and comes back for a
// left-to-right language.
TEST_F(RootViewTest, RightToLeftLanguagesMirrorTheLayout) {
  root->start();
  ASSERT_TRUE(loop.runUntil([&] { return root->isStarted(); }));
  settle();
  const std::pair<const char*, Qt::LayoutDirection> cases[] = {
      {"ar", Qt::RightToLeft}, {"en", Qt::LeftToRight}, {"ur", Qt::RightToLeft}, {"fr", Qt::LeftToRight}};
  for (const auto& [code, direction] : cases) {
    root->setLanguageCode(code);
    settle();
    EXPECT_EQ(view->layoutDirection(), direction) << code;
    ASSERT_NE(view->loginView(), nullptr);
    EXPECT_EQ(view->loginView()->layoutDirection(), direction) << code << ": the screen inherits it";
  }
}

}  // namespace
}  // namespace brem::ui
