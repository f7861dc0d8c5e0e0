// The login screen from the keyboard and to assistive technology, offscreen: where the focus
// starts, the Tab order, Return and Space on both buttons, the names a screen reader reads, and
// the buttons refusing keys while busy and taking the focus back afterwards. The controller
// runs on mock time against a scripted host on the other messenger endpoint.
#include "client/ui/login_view.h"

#include <QAccessible>
#include <QApplication>
#include <QVBoxLayout>
#include <QTest>
#include <gtest/gtest.h>

#include "contract/native_channels.h"
#include "client/core/app_storage.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/qt_application.h"
#include "tests/support/run_task.h"

// Fontconfig keeps its configuration for the life of the process by design and never frees it;
// any test that lays out text loads it. One definition serves every view test of this program.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace brem::ui {
namespace {

class RecordingLauncher final : public UrlLauncher {
 public:
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class LoginViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureApplication<QApplication>();
  }

  LoginViewTest() {
    hostTunnel_.setMethodCallHandler([this](MethodCall call) -> Task<Value> {
      tunnelCalls_.push_back(call.method);
      // The reset takes a while, so the test sees the screen busy.
      co_await sleepFor(loop_, std::chrono::seconds(1));
      co_return Value(true);
    });
    hostApp_.setMethodCallHandler([](MethodCall) -> Task<Value> { co_return Value(); });
    testing::runTask(loop_, auth_->init());
    view_ = new LoginView(std::make_unique<LoginController>(LoginController::Dependencies{
                              loop_, *auth_, "https://web.test", pair_.client(), launcher_}),
                          [this] { ++themeToggles_; });
    window_.setLayout(new QVBoxLayout);
    window_.layout()->addWidget(view_);
    window_.resize(800, 600);
    window_.show();
    window_.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window_));
    loop_.runUntilIdle();
  }

  static QWidget* focused() { return QApplication::focusWidget(); }
  static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(focused(), key, modifiers);
  }

  MockTimeEventLoop loop_;
  FakeHttpClient http_{loop_};
  MessengerPair pair_{loop_, loop_};
  MethodChannel hostApp_{pair_.host(), channels::kApp};
  MethodChannel hostTunnel_{pair_.host(), channels::kTunnel};
  std::shared_ptr<AuthController> auth_ = std::make_shared<AuthController>(
      loop_, std::make_shared<AppStorage>(KeyValueStore::inMemory(loop_)), http_, BuildSettings::defaults());
  RecordingLauncher launcher_;
  std::vector<std::string> tunnelCalls_;
  int themeToggles_ = 0;
  QWidget window_;
  LoginView* view_ = nullptr;
};

TEST_F(LoginViewTest, TheFocusStartsOnLoginAndTabWalksThemeLoginReset) {
  EXPECT_EQ(focused(), view_->loginButton());
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), view_->resetButton());
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), view_->themeButton()) << "the chain wraps to the header";
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), view_->loginButton());
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), view_->themeButton());
  press(Qt::Key_Space);
  EXPECT_EQ(themeToggles_, 1);
}

TEST_F(LoginViewTest, ReturnAndSpaceEachPressLogin) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(static_cast<int>(key));
    std::size_t before = launcher_.opened.size();
    view_->loginButton()->setFocus();
    press(key);
    loop_.runUntilIdle();
    ASSERT_EQ(launcher_.opened.size(), before + 1);
    EXPECT_EQ(launcher_.opened.back().rfind("https://web.test/portal?", 0), 0u) << launcher_.opened.back();
    EXPECT_TRUE(view_->waitingBox()->isVisible());
  }
}

TEST_F(LoginViewTest, ResetFromTheKeyboardBlocksBothButtonsThenGivesTheFocusBack) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    SCOPED_TRACE(static_cast<int>(key));
    tunnelCalls_.clear();
    view_->resetButton()->setFocus();
    press(key);
    loop_.runUntilIdle();
    ASSERT_EQ(tunnelCalls_, std::vector<std::string>{"stop"});
    EXPECT_FALSE(view_->loginButton()->isEnabled());
    EXPECT_FALSE(view_->resetButton()->isEnabled());
    // Keys reach no disabled button: nothing opens, nothing starts again.
    QTest::keyClick(view_->loginButton(), Qt::Key_Return);
    QTest::keyClick(view_->resetButton(), Qt::Key_Space);
    loop_.fastForwardBy(std::chrono::seconds(3));
    EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"stop", "resetProfile"}));
    EXPECT_TRUE(launcher_.opened.empty());
    EXPECT_TRUE(view_->loginButton()->isEnabled());
    EXPECT_TRUE(view_->resetButton()->isEnabled());
    EXPECT_EQ(focused(), view_->resetButton()) << "Return can press it again";
    EXPECT_EQ(view_->messageLine()->text().toStdString(), login_text::kResetDone);
  }
}

TEST_F(LoginViewTest, AFocusMovedWhileBusyStaysWhereTheUserPutIt) {
  view_->resetButton()->setFocus();
  press(Qt::Key_Space);
  loop_.runUntilIdle();
  ASSERT_FALSE(view_->resetButton()->isEnabled());
  view_->themeButton()->setFocus();
  window_.setFocus();  // somewhere else in the window, not where disabling put it
  loop_.fastForwardBy(std::chrono::seconds(3));
  ASSERT_TRUE(view_->resetButton()->isEnabled());
  EXPECT_EQ(focused(), &window_);
}

TEST_F(LoginViewTest, ScreenReadersGetNamesRolesAndTheMessage) {
  auto name = [](QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name).toStdString() : std::string("(none)");
  };
  auto role = [](QWidget* widget) { return QAccessible::queryAccessibleInterface(widget)->role(); };
  EXPECT_EQ(name(view_->loginButton()), "Login");
  EXPECT_EQ(name(view_->resetButton()), "Reset VPN profile");
  EXPECT_EQ(role(view_->loginButton()), QAccessible::Button);
  EXPECT_EQ(role(view_->resetButton()), QAccessible::Button);
  EXPECT_EQ(role(view_->themeButton()), QAccessible::Button);
  // The theme button is named for what it does, in both themes, and its tooltip says the same.
  view_->setTheme(BremTheme::darkTheme());
  EXPECT_EQ(name(view_->themeButton()), "Switch to light mode");
  EXPECT_EQ(view_->themeButton()->toolTip().toStdString(), "Switch to light mode");
  view_->setTheme(BremTheme::lightTheme());
  EXPECT_EQ(name(view_->themeButton()), "Switch to dark mode");
  EXPECT_EQ(view_->themeButton()->toolTip().toStdString(), "Switch to dark mode");
  // The message line reads as its text once there is one.
  view_->resetButton()->click();
  loop_.fastForwardBy(std::chrono::seconds(3));
  EXPECT_EQ(name(view_->messageLine()), login_text::kResetDone);
}

}  // namespace
}  // namespace brem::ui
