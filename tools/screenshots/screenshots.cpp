#include "tools/screenshots/screenshots.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <iostream>
#include <memory>

#include "client/app/login_controller.h"
#include "client/core/app_storage.h"
#include "contract/native_channels.h"
#include "client/ui/home_dialogs_qt.h"
#include "client/ui/home_view.h"
#include "client/ui/login_view.h"
#include "client/ui/root_view.h"
#include "client/ui/widgets.h"
#include "runtime/errors.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"

namespace brem::ui {

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 600;

// The window's size: it grows with the desktop's text as the application's window does.
QSize windowSize() {
  const double scale = fontScale();
  return {static_cast<int>(std::lround(kWidth * scale)), static_cast<int>(std::lround(kHeight * scale))};
}

bool save(QWidget& widget, const std::filesystem::path& file) {
  widget.resize(windowSize());
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.show();
  bool ok = widget.grab().save(QString::fromStdString(file.string()), "PNG");
  if (!ok) std::cerr << "could not write " << file << "\n";
  return ok;
}

// The login screen, the dashboard and the settings with the desktop's text at 16 pt, so text
// that overlaps or is cut off at a large font shows up in review.
bool renderLargeTextScreenshots(const std::filesystem::path& directory, MockTimeEventLoop& loop, AuthController& auth,
                                MessengerPair& pair, UrlLauncher& urls);

}  // namespace

std::unique_ptr<AuthController> makeSignedInAuth(MockTimeEventLoop& loop, HttpClient& http) {
  auto store = KeyValueStore::inMemory(loop);
  spawn(loop, [](std::shared_ptr<KeyValueStore> kv, EventLoop& l) -> Task<void> {
    co_await kv->setString(keys::kAuthIdToken, "a.b.c");
    co_await kv->setString(keys::kAuthRefreshToken, "r");
    co_await kv->setString(keys::kAuthEmail, "someone@example.com");
    co_await kv->setString(keys::kAuthIdTokenExpiry, std::to_string(l.wallNowEpochSeconds() + 86400));
  }(store, loop));
  loop.runUntilIdle();
  auto auth = std::make_unique<AuthController>(loop, std::make_shared<AppStorage>(store), http, BuildSettings::defaults());
  spawn(loop, auth->init());
  loop.runUntilIdle();
  return auth;
}

InMemoryHome::InMemoryHome() {
  const std::string base = "http://127.0.0.1:47800";
  http.on("GET", base + "/v1/entitlements/me",
          HttpResponse{200, R"({"entitlements":{"active":true,"subscriptionStatus":"active"}})"});
  http.on("GET", base + "/v1/vpn/regions",
          HttpResponse{200, R"({"regions":[{"region":"us-central1","label":"Iowa","online":true},)"
                            R"({"region":"europe-west4","label":"Amsterdam","online":true},)"
                            R"({"region":"asia-southeast1","label":"Singapore","online":true},)"
                            R"({"region":"australia-southeast1","label":"Sydney","online":false}]})"});
  http.on("GET", base + "/app-updates/linux.json",
          HttpResponse{200, R"({"latestVersion":"9.9.9+1","notes":"Faster connects."})"});
  http.on("POST", base + "/identitytoolkit/v1/accounts:lookup",
          HttpResponse{200, R"({"users":[{"email":"someone@example.com"}]})"});
  hostTunnel.setMethodCallHandler([this](MethodCall call) -> Task<Value> {
    if (call.method == "statusDetailed") {
      co_return Value(ValueMap{{"statusRaw", Value(tunnelStatus)},
                               {"blocking", Value(tunnelBlocking)},
                               {"cause", tunnelCause ? Value(*tunnelCause) : Value()}});
    }
    if (call.method == "status") co_return Value(tunnelStatus);
    if (call.method == "stop") {
      tunnelStatus = 1;
      tunnelBlocking = false;
      tunnelCause.reset();
    }
    co_return Value();
  });
  hostApp.setMethodCallHandler([](MethodCall call) -> Task<Value> {
    if (call.method == "getPreferences") {
      co_return Value(ValueMap{{"showInDock", true}, {"showInMenuBar", true}, {"launchAtLogin", false}});
    }
    if (call.method == "setLaunchAtLogin") {
      throw ChannelError("unsupported", std::string("Launch at login is not supported on this desktop"));
    }
    co_return Value();
  });
  auth = makeSignedInAuth(loop, http);
}

InMemoryHome::~InMemoryHome() = default;

std::unique_ptr<HomeView> InMemoryHome::makeView() {
  return std::make_unique<HomeView>(HomeView::Dependencies{loop, *auth, http, BuildSettings::defaults(), pair.client(),
                                                           urls, [] {}});
}

int renderScreenshots(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  MockTimeEventLoop loop;
  FakeHttpClient http(loop);
  MessengerPair pair(loop, loop);
  RecordingUrlLauncher urls;
  auto store = KeyValueStore::inMemory(loop);
  AuthController auth(loop, std::make_shared<AppStorage>(store), http, BuildSettings::defaults());
  spawn(loop, auth.init());
  loop.runUntilIdle();

  bool ok = true;
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    const std::string suffix = theme.dark ? "-dark.png" : "-light.png";
    {
      std::unique_ptr<QWidget> splash(makeSplashScreen(nullptr));
      ok = save(*splash, directory / ("splash" + suffix)) && ok;
    }
    enum class Moment { idle, waiting, error };
    for (Moment moment : {Moment::idle, Moment::waiting, Moment::error}) {
      auto controller = std::make_unique<LoginController>(
          LoginController::Dependencies{loop, auth, "http://127.0.0.1:47800", pair.client(), urls});
      auto* view = new LoginView(std::move(controller), [] {});
      GradientScaffold scaffold(view);
      scaffold.setTheme(theme);
      view->setTheme(theme);
      loop.runUntilIdle();
      const char* name = "login-idle";
      if (moment != Moment::idle) {
        view->controller().onLoginPressed();
        loop.runUntilIdle();
        name = "login-waiting";
      }
      if (moment == Moment::error) {
        spawn(loop, view->controller().handleAuthCallbackUrl(
                        "zoriver://auth?idToken=a.b.c&email=someone@example.com&auth_state=older-attempt"));
        loop.runUntilIdle();
        name = "login-error";
      }
      ok = save(scaffold, directory / (name + suffix)) && ok;
    }

    enum class Home { notConnected, connected, reconnecting, blocked, settings, settingsRefused, prompt };
    for (Home moment : {Home::notConnected, Home::connected, Home::reconnecting, Home::blocked, Home::settings,
                        Home::settingsRefused, Home::prompt}) {
      InMemoryHome memory;
      memory.tunnelStatus = moment == Home::connected ? 3 : moment == Home::reconnecting ? 4 : 1;
      if (moment == Home::blocked) {
        memory.tunnelBlocking = true;
        memory.tunnelCause = "The server stopped answering: no handshake with 203.0.113.7:51820 for 240 s.";
      }
      std::unique_ptr<HomeView> owned = memory.makeView();
      HomeView* view = owned.release();
      GradientScaffold scaffold(view);
      scaffold.setTheme(theme);
      view->setTheme(theme);
      memory.loop.runUntilIdle();
      const char* name = "home-dashboard";
      if (moment == Home::connected) name = "home-connected";
      if (moment == Home::reconnecting) name = "home-reconnecting";
      if (moment == Home::blocked) name = "home-blocked";
      if (moment == Home::settings || moment == Home::settingsRefused) {
        view->controller().setShowSettings(true);
        name = "home-settings";
      }
      if (moment == Home::settingsRefused) {
        // Refused by the desktop after the person scrolled down to the switch.
        spawn(memory.loop, view->controller().setLaunchAtLogin(true));
        memory.loop.runUntilIdle();
        name = "home-settings-refused";
      }
      scaffold.resize(windowSize());
      scaffold.setAttribute(Qt::WA_DontShowOnScreen);
      scaffold.show();
      view->finishCrossFade();
      // The globe asks for its map at its first frame and has it on the next turn; a window
      // that is not shown on screen is drawn only when grabbed, so it is drawn once first.
      (void)scaffold.grab();
      QApplication::processEvents();
      if (moment == Home::settingsRefused) {
        for (QScrollArea* scroll : view->findChildren<QScrollArea*>()) {
          scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
      }
      view->globePanel()->canvas()->setPulse(0.3);
      if (moment == Home::prompt) {
        spawn(memory.loop, view->controller().promptSubscribeRequired());
        memory.loop.runUntilIdle();
        QApplication::processEvents();
        // The prompt over the screen it belongs to, as the user sees it.
        QPixmap picture = scaffold.grab();
        const QList<QDialog*> dialogs = scaffold.findChildren<QDialog*>();
        for (QDialog* dialog : dialogs) {
          if (!dialog->isVisible()) continue;
          QPainter painter(&picture);
          painter.fillRect(picture.rect(), QColor(0, 0, 0, 110));
          const QPixmap shot = dialog->grab();
          painter.drawPixmap((picture.width() - shot.width()) / 2, (picture.height() - shot.height()) / 2, shot);
          dialog->reject();
        }
        const auto file = directory / ("home-prompt" + suffix);
        const bool written = picture.save(QString::fromStdString(file.string()), "PNG");
        if (!written) std::cerr << "could not write " << file << "\n";
        ok = written && ok;
        memory.loop.runUntilIdle();
        continue;
      }
      ok = save(scaffold, directory / (name + suffix)) && ok;
    }
  }
  ok = renderUpdateCenterScreenshots(directory) == 0 && ok;
  ok = renderLargeTextScreenshots(directory, loop, auth, pair, urls) && ok;
  return ok ? 0 : 1;
}

namespace {

bool renderLargeTextScreenshots(const std::filesystem::path& directory, MockTimeEventLoop& loop, AuthController& auth,
                                MessengerPair& pair, UrlLauncher& urls) {
  const QFont original = QApplication::font();
  QFont large = original;
  large.setPointSize(16);
  QApplication::setFont(large);
  const BremTheme theme = BremTheme::darkTheme();
  bool ok = true;
  {
    auto controller = std::make_unique<LoginController>(
        LoginController::Dependencies{loop, auth, "http://127.0.0.1:47800", pair.client(), urls});
    auto* view = new LoginView(std::move(controller), [] {});
    GradientScaffold scaffold(view);
    scaffold.setTheme(theme);
    view->setTheme(theme);
    loop.runUntilIdle();
    ok = save(scaffold, directory / "large-text-login-dark.png") && ok;
  }
  for (bool settings : {false, true}) {
    InMemoryHome memory;
    std::unique_ptr<HomeView> owned = memory.makeView();
    HomeView* view = owned.release();
    GradientScaffold scaffold(view);
    scaffold.setTheme(theme);
    view->setTheme(theme);
    memory.loop.runUntilIdle();
    if (settings) view->controller().setShowSettings(true);
    scaffold.resize(windowSize());
    scaffold.setAttribute(Qt::WA_DontShowOnScreen);
    scaffold.show();
    view->finishCrossFade();
    (void)scaffold.grab();  // the globe's first frame, which asks for the map
    QApplication::processEvents();
    view->globePanel()->canvas()->setPulse(0.3);
    ok = save(scaffold, directory / (settings ? "large-text-home-settings-dark.png" : "large-text-home-dashboard-dark.png")) &&
         ok;
  }
  QApplication::setFont(original);
  return ok;
}

}  // namespace

}  // namespace brem::ui
