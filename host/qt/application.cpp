// The application half of brem-vpn, loaded by the executable (main.cpp) only when it runs the
// application rather than a command: it owns the application object, its window, the tunnel
// manager and the channel handlers, and runs the client library inside the same process.
// Environment: see main.cpp.

#include <QApplication>
#include <QSessionManager>
#include <QLocale>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <set>
#include <iostream>
#include <memory>

#include "client/app/brem_app_root.h"
#include "client/ui/root_view.h"
#include "host/app/app_delegate.h"
#include "host/app/channel_bridge.h"
#include "host/app/host_channel_handlers.h"
#include "host/app/host_preferences.h"
#include "host/platform/host_platform.h"
#include "host/core/value_json.h"
#include "host/platform/login_items.h"
#include "host/platform/secret_service_store.h"
#include "host/menubar/menu_bar_commands.h"
#include "host/qt/command_line.h"
#include "host/qt/main_window.h"
#include "host/qt/qt_app_shell.h"
#include "host/qt/qt_event_loop.h"
#include "host/qt/qt_tray.h"
#include "host/qt/quit_signals.h"
#include "host/qt/single_instance.h"
#include "host/qt/spawned_desktop_programs.h"
#include "host/qt/url_opener.h"
#include "host/tunnel/tunnel_services.h"
#include "runtime/curl_http_client.h"
#include "runtime/diagnostics.h"
#include "runtime/xdg_paths.h"

namespace brem {
namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string executablePath(const char* argv0) {
  std::error_code error;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(argv0) : resolved.string();
}

// Watches every paint of the window and reports the first frame of each screen. The report
// waits for the event loop's next turn, by which time the painted frame has been flushed.
class FirstFrameReport final : public QObject {
 public:
  FirstFrameReport(QWidget& window, std::function<std::string()> screen) : window_(window), screen_(std::move(screen)) {
    QApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Paint || !object->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(object);
    if (widget->window() != &window_) return false;
    std::string screen = screen_();
    if (!reported_.insert(screen).second) return false;
    QTimer::singleShot(0, this, [screen] {
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      diagnostic("First frame: " + screen + " at " + std::to_string(now.count()));
    });
    return false;
  }

 private:
  QWidget& window_;
  std::function<std::string()> screen_;
  std::set<std::string> reported_;
};

// Everything that lives as long as the application, in the order it is built.
struct Host {
  Host(QtEventLoop& loop, PlatformKind kind, std::shared_ptr<HostPreferences> prefs,
       std::shared_ptr<SecretBackend> keyring, std::string executable)
      : platform(makeHostPlatform(loop, kind)),
        services(loop, platform),
        preferences(std::move(prefs)),
        bridge(loop),
        loginItems(std::move(executable)),
        shell(loop, window),
        messengers(loop, loop),
        handlers({loop, messengers.host(), services.manager, *preferences, bridge, *platform.workspace, loginItems,
                  shell, programs}),
        delegate({loop, shell, *preferences, bridge, services.manager, services.activator, *platform.bundle,
                  *platform.workspace, environmentValue}),
        commands({loop, *preferences, bridge, services.manager, [this](const std::string& url) { delegate.openUrl(url); },
                  [this] { delegate.requestQuit(0); }}),
        http(loop),
        client(loop, http, BuildSettings::fromEnvironment(), messengers.client(),
               [] { return QLocale::system().name().section('_', 0, 0).toStdString(); }, std::nullopt,
               SmokeHooks{environmentValue, [](int code) { QApplication::exit(code); }, writeSmokeLineToStandardError},
               std::move(keyring)) {
    shell.setDelegate(&delegate);
    shell.setMenuBarFactory([this, &loop]() -> std::unique_ptr<MenuBarItem> {
      return makeTrayMenuBar({loop, *preferences, bridge, services.manager, nullptr,
                              [this] { shell.showAndFocusWindow(); }, [this] { delegate.requestQuit(0); }},
                             platform.kind == PlatformKind::simulated ? TunnelKind::simulated : TunnelKind::real);
    });
  }

  HostPlatform platform;
  TunnelServices services;
  std::shared_ptr<HostPreferences> preferences;
  ChannelBridge bridge;
  XdgAutostartLoginItems loginItems;
  SpawnedDesktopPrograms programs;
  MainWindow window;
  QtAppShell shell;
  MessengerPair messengers;
  HostChannelHandlers handlers;
  AppDelegate delegate;
  MenuBarCommands commands;
  CurlHttpClient http;
  BremAppRoot client;
  UrlOpener urls{UrlOpener::configuredCommand()};
  // Declared last: it listens to the client and is gone before the client is.
  std::unique_ptr<ui::BremRootView> rootView;
  std::unique_ptr<FirstFrameReport> firstFrames;
};

Task<void> launch(QtEventLoop& loop, PlatformKind kind, std::string executable, std::string initialUrl,
                  SingleInstance& instance, std::unique_ptr<Host>& slot) {
  // One keyring connection for both halves; items are told apart by key and settings folder.
  std::shared_ptr<SecretBackend> keyring = makeSecretBackend(environmentValue, xdg::appConfigDir().string());
  std::shared_ptr<HostPreferences> preferences = co_await HostPreferences::open(loop, std::nullopt, keyring);
  slot = std::make_unique<Host>(loop, kind, std::move(preferences), std::move(keyring), std::move(executable));
  Host& host = *slot;
  host.rootView = std::make_unique<ui::BremRootView>(host.client, host.urls);
  host.window.setContent(host.rootView.get());
  if (environmentValue("BREM_REPORT_FIRST_FRAME") == "1") {
    host.firstFrames = std::make_unique<FirstFrameReport>(host.window, [&host]() -> std::string {
      if (host.rootView->loginView()) return "login";
      QWidget* home = host.rootView->findChild<QWidget*>("home_view");
      return home && home->isVisible() ? "home" : "splash";
    });
  }
  // Nobody should take a simulated tunnel for a real one.
  if (kind == PlatformKind::simulated) host.window.setWindowTitle("BREM VPN (simulated tunnel)");
  host.window.show();
  host.delegate.applicationDidFinishLaunching();
  host.client.start();
  instance.listen([&host](std::string url) { host.delegate.openUrl(url); },
                  [&host] { host.shell.showAndFocusWindow(); },
                  [&host, &loop](std::vector<std::string> words, SingleInstance::Respond respond) {
                    bool quitting = words.size() == 1 && words.front() == "quit";
                    spawn(loop, [](Host& h, std::vector<std::string> command, SingleInstance::Respond reply,
                                   bool quit) -> Task<void> {
                      CommandReply answer = co_await h.commands.run(std::move(command));
                      reply(Json{{"exitCode", answer.exitCode},
                                 {"message", answer.message},
                                 {"data", jsonFromValue(Value(answer.data))}}
                                .dump());
                      if (quit && answer.exitCode == 0) h.commands.quitAfterReply();
                    }(host, std::move(words), std::move(respond), quitting),
                          [](std::exception_ptr) {});
                  });
  if (!initialUrl.empty()) host.delegate.openUrl(initialUrl);
}

}  // namespace
}  // namespace brem

// The executable calls this once, with its own arguments, when the command line asks for no
// command (main.cpp).
extern "C" __attribute__((visibility("default"))) int bremVpnRunApplication(int argc, char** argv) {
  using namespace brem;
  QApplication app(argc, argv);
  QApplication::setApplicationName("brem-vpn");
  QApplication::setApplicationDisplayName("BREM VPN");
  // Closing the window leaves the application (and the tunnel) running.
  QApplication::setQuitOnLastWindowClosed(false);

  std::string url = parseCommandLine(argc, argv).url;

  SingleInstance instance(SingleInstance::defaultSocketPath());
  if (instance.forwardToRunning(url)) return 0;

  std::string platformName = environmentValue("BREM_PLATFORM").value_or("linux");
  std::optional<PlatformKind> kind = platformKindFromName(platformName);
  if (!kind) {
    std::cerr << "brem-vpn: BREM_PLATFORM must be \"simulated\" or \"linux\", not \"" << platformName << "\"\n";
    return 2;
  }

  int exitCode = 0;
  {
    QtEventLoop loop;
    std::unique_ptr<Host> host;
    spawn(loop, launch(loop, *kind, executablePath(argv[0]), url, instance, host), [](std::exception_ptr error) {
      diagnostic("start-up failed: " + displayFormOf(error));
      QApplication::exit(1);
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [&host](Qt::ApplicationState state) {
      if (host && state == Qt::ApplicationActive) host->delegate.applicationDidBecomeActive();
    });
    // A kill, Ctrl+C and the session ending quit the way the tray's "Quit" does: the tunnel is
    // stopped first (at most 3 s).
    auto quit = [&host] {
      if (host) {
        host->delegate.requestQuit(0);
      } else {
        QApplication::exit(0);
      }
    };
    QuitSignals quitSignals([quit](int) { quit(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [quit](QSessionManager&) { quit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&host] {
      // Reached without the stop above only when something ended the loop directly; the
      // stop request then goes out without waiting, which is all that is left to do.
      if (host) host->services.manager.stop();
    });
    exitCode = QApplication::exec();
    host.reset();
  }
  return exitCode;
}
