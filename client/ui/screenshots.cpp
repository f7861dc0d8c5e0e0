/*
 * Sets up a client in memory on a mock loop, brings its views into chosen states and grabs each as
 * a PNG. The loop, the HTTP client, the messenger pair and the auth controller are made once and
 * shared by the login pictures, while each of those gets its own login controller and view. A
 * state is reached by calling the controller and running the loop until idle, so that pending work
 * is done before save() grabs the widget.
 */
#include "client/ui/screenshots.h"

#include <QPixmap>

#include <iostream>
#include <memory>

#include "client/app/login_controller.h"
#include "client/core/app_storage.h"
#include "client/ui/login_view.h"
#include "client/ui/root_view.h"
#include "client/ui/widgets.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"

namespace brem::ui {

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 600;

bool save(QWidget& widget, const std::filesystem::path& file) {
  widget.resize(kWidth, kHeight);
  // Must be set before show(), which then runs layout and show events without putting a window on
  // the screen.
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.show();
  bool ok = widget.grab().save(QString::fromStdString(file.string()), "PNG");
  if (!ok) std::cerr << "could not write " << file << "\n";
  return ok;
}

}  // namespace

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
      // save() stands before the && so that it runs even after an earlier failure; one unwritable
      // file does not stop the other pictures.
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
      // The error picture builds on the waiting one: both press Login, and only the error case
      // then hands in a callback with its own auth_state.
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
  }
  ok = renderUpdateCenterScreenshots(directory) == 0 && ok;
  return ok ? 0 : 1;
}

}  // namespace brem::ui
