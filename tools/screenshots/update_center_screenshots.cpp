/*
 * Draws the update dialog, two account dialogs and the settings page offscreen and writes each as
 * a PNG, in the dark and the light theme. Real widgets are fed fixed content, canned HTTP answers
 * and a mock event loop, so neither a server nor a visible window takes part. Coroutine work
 * advances when runUntilIdle() is called, which is why it comes between spawning a task and
 * grabbing its result. Failures are gathered in a flag while the remaining pictures are still
 * attempted, and the flag becomes the return code.
 */
#include <QCoreApplication>
#include <QDialog>
#include <QPainter>
#include <QVBoxLayout>
#include <QPixmap>

#include <chrono>
#include <iostream>

#include "client/app/home_controller.h"
#include "contract/native_channels.h"
#include "client/core/app_storage.h"
#include "client/ui/home_dialogs_qt.h"
#include "tools/screenshots/screenshots.h"
#include "client/ui/settings_view.h"
#include "client/ui/update_center_dialog.h"
#include "client/ui/widgets.h"
#include "runtime/fake_http_client.h"
#include "runtime/method_channel.h"
#include "runtime/mock_time_event_loop.h"

namespace brem::ui {

// Declared ahead because renderUpdateCenterScreenshots() calls it before its definition below.
int renderSettingsOnTraylessDesktop(const std::filesystem::path& directory);

int renderUpdateCenterScreenshots(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  bool ok = true;
  // A fixed moment, so the pictures do not change from run to run.
  const WallTimePoint checkedAt{std::chrono::milliseconds(1797318000123)};
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    const std::string suffix = theme.dark ? "-dark.png" : "-light.png";
    // Two themes times two states give four files, from update-center-dark.png (newer version
    // offered) to update-center-current-light.png (installed and latest both 1.0.1+14).
    for (bool available : {true, false}) {
      UpdateCenterContent content;
      content.updateAvailable = available;
      content.installedVersion = "1.0.1+14";
      content.latestVersion = available ? "1.0.2+20" : "1.0.1+14";
      content.lastCheckedAt = checkedAt;
      content.releaseNotes = "Faster connects on networks that block UDP.\nThe tray shows the region you are on.";
      // Shown over the window it belongs to, as the user sees it.
      GradientScaffold backdrop(new QWidget);
      backdrop.setTheme(theme);
      backdrop.resize(900, 600);
      backdrop.setAttribute(Qt::WA_DontShowOnScreen);
      backdrop.show();
      // Declared after backdrop, so it is destroyed before the window it was given.
      UpdateCenterDialog dialog(content, [] { return std::string(); }, theme, &backdrop);
      dialog.setAttribute(Qt::WA_DontShowOnScreen);
      dialog.adjustSize();
      dialog.show();
      // The dialog is a window of its own and does not appear in this grab, so it is composed by
      // hand: backdrop, a black veil of alpha 110 out of 255, then the dialog.
      QPixmap picture = backdrop.grab();
      {
        // The block ends the painter before the pixmap is saved.
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 110));
        const QPixmap shot = dialog.grab();
        // Centres the dialog: a 400 by 300 shot on a 900 by 600 picture lands at (250, 150).
        painter.drawPixmap((picture.width() - shot.width()) / 2, (picture.height() - shot.height()) / 2, shot);
      }
      const auto file = directory / ((available ? "update-center" : "update-center-current") + suffix);
      const bool written = picture.save(QString::fromStdString(file.string()), "PNG");
      if (!written) std::cerr << "could not write " << file << "\n";
      ok = written && ok;
    }
  }
  // The call comes before && so that the settings pictures are attempted even if an update picture
  // failed.
  ok = renderSettingsOnTraylessDesktop(directory) == 0 && ok;
  // The subscription prompt and the delete confirmation, over an empty window.
  MockTimeEventLoop loop;
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    for (const char* name : {"subscription-prompt", "delete-confirmation"}) {
      GradientScaffold backdrop(new QWidget);
      backdrop.setTheme(theme);
      backdrop.resize(900, 600);
      backdrop.setAttribute(Qt::WA_DontShowOnScreen);
      backdrop.show();
      QtHomeDialogs dialogs(loop, &backdrop);
      dialogs.applyTheme(theme);
      if (std::string(name) == "subscription-prompt") {
        // The lambda takes dialogs as a parameter and captures nothing. The closure is a temporary
        // that is gone after this statement, while parameters live in the coroutine frame, so the
        // task can still use d when it resumes.
        spawn(loop, [](QtHomeDialogs& d) -> Task<void> { co_await d.askSubscriptionRequired(); }(dialogs));
      } else {
        spawn(loop, [](QtHomeDialogs& d) -> Task<void> { co_await d.confirmDeleteAccount(); }(dialogs));
      }
      // Lets the spawned task get as far as opening its dialog, which openDialog() then hands
      // over. A null result counts as a failed picture, without a message, and the loop moves on.
      loop.runUntilIdle();
      QDialog* dialog = dialogs.openDialog();
      if (!dialog) {
        ok = false;
        continue;
      }
      dialog->setAttribute(Qt::WA_DontShowOnScreen);
      dialog->adjustSize();
      QPixmap picture = backdrop.grab();
      {
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 110));
        const QPixmap shot = dialog->grab();
        painter.drawPixmap((picture.width() - shot.width()) / 2, (picture.height() - shot.height()) / 2, shot);
      }
      const auto file = directory / (std::string(name) + (theme.dark ? "-dark.png" : "-light.png"));
      const bool written = picture.save(QString::fromStdString(file.string()), "PNG");
      if (!written) std::cerr << "could not write " << file << "\n";
      ok = written && ok;
      // Rejecting answers the question the task is waiting on. The Qt events and then the mock
      // loop are run so the task can finish in this iteration, since it refers to dialogs, which
      // is destroyed at the end of it.
      dialog->reject();
      QCoreApplication::processEvents();
      loop.runUntilIdle();
    }
  }
  return ok ? 0 : 1;
}

// The settings view where the desktop has no tray (the view's own note shows), entitled, over
// a client in memory.
int renderSettingsOnTraylessDesktop(const std::filesystem::path& directory) {
  MockTimeEventLoop loop;
  FakeHttpClient http(loop);
  const std::string base = "http://127.0.0.1:47800";
  http.on("GET", base + "/v1/entitlements/me",
          HttpResponse{200, R"({"entitlements":{"active":true,"subscriptionStatus":"active"}})"});
  http.on("POST", base + "/identitytoolkit/v1/accounts:lookup",
          HttpResponse{200, R"({"users":[{"email":"someone@example.com"}]})"});
  MessengerPair pair(loop, loop);
  MethodChannel hostApp(pair.host(), channels::kApp);
  // Stands in for the host side of the app channel. Reporting trayAvailable as false is what makes
  // this the trayless case, even though showInMenuBar is true; methods other than getPreferences
  // get an empty Value.
  hostApp.setMethodCallHandler([](MethodCall call) -> Task<Value> {
    if (call.method == "getPreferences") {
      co_return Value(ValueMap{{"showInDock", Value(true)},
                               {"showInMenuBar", Value(true)},
                               {"launchAtLogin", Value(false)},
                               {"trayAvailable", Value(false)}});
    }
    co_return Value();
  });
  std::unique_ptr<AuthController> signedIn = makeSignedInAuth(loop, http);
  AuthController& auth = *signedIn;
  RecordingUrlLauncher urls;

  bool ok = true;
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    // content, scaffold and dialogs sit outside the inner block so that they outlive the
    // controller, which is given dialogs.
    auto* content = new QWidget;
    GradientScaffold scaffold(content);
    QtHomeDialogs dialogs(loop, &scaffold);
    {
      HomeController controller(HomeController::Dependencies{loop, auth, http, BuildSettings::defaults(),
                                                             pair.client(), dialogs, urls, {}});
      // The three loads are queued and run to idle before the view is built, so it is created over
      // a controller that already has its account and preference data.
      spawn(loop, controller.refresh());
      spawn(loop, controller.loadPrefs());
      spawn(loop, controller.loadNativePrefs());
      loop.runUntilIdle();
      // As a child of content the view would otherwise live until content is destroyed, after the
      // controller it uses has gone at the end of this block. Hence the explicit delete below,
      // which also detaches it from its parent.
      auto* view = new SettingsView(controller, content);
      auto* layout = new QVBoxLayout(content);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->addWidget(view);
      scaffold.setTheme(theme);
      view->applyTheme(theme);
      scaffold.resize(900, 1000);
      scaffold.setAttribute(Qt::WA_DontShowOnScreen);
      scaffold.show();
      const auto file = directory / (std::string("settings-no-tray") + (theme.dark ? "-dark.png" : "-light.png"));
      const bool written = scaffold.grab().save(QString::fromStdString(file.string()), "PNG");
      if (!written) std::cerr << "could not write " << file << "\n";
      ok = written && ok;
      // The view goes before its controller.
      delete view;
    }
    // Runs whatever the controller's teardown left on the loop while dialogs and scaffold still
    // exist, and before the next theme starts.
    loop.runUntilIdle();
  }
  return ok ? 0 : 1;
}

}  // namespace brem::ui
