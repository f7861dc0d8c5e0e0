#pragma once
// BremAppRoot: the root of the client library, without any toolkit. It owns what lives for the
// whole run of the client — the settings store, the session controller, the current language
// and the theme mode — and says which screen is due. The host's window follows it: it draws
// the screen `screen()` names and redraws on every notification.
//
// Start-up (`start`, once): open the settings store, create the AuthController and wait for its
// `init` (a start that is not signed in gives up the start-up's auto-connect, so a sign-in later
// in the run does not connect by itself), then choose the language:
//   - "ui.languageSource" exactly "manual" with a non-empty "ui.languageCode": that code,
//     normalised; nothing is written (an unknown stored code shows as "en" and stays stored);
//   - otherwise the system language, normalised, written as "ui.languageCode" and then
//     "ui.languageSource" = "auto" — so only a manual choice survives a restart.
// Until start-up has finished the screen is `splash`; afterwards `home` while the session is
// signed in and `login` otherwise, following every notification of the controller. When the
// store cannot be opened the splash stays (one diagnostic line); failed language writes are
// reported only as a diagnostic line.
//
// The theme starts dark at every start and is never stored.
//
// Self-check: after start-up, and whenever the host's root view rebuilds, `maybeStartSmoke`
// runs. The first time it sees ZORIVER_SMOKE_TEST exactly "1" it starts a SmokeRunner on the
// next loop turn and, when the runner completes, calls `exitProcess` with its exit code. It
// does that at most once per root (one root per process).
//
// Threading and lifetime: everything on the loop's thread. The root must outlive the store
// and controller references it hands out; the loop, HTTP client and messenger must outlive the
// root. Destroying the root mid-start-up is safe: the start-up stops at its next step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/language.h"
#include "client/auth/auth_controller.h"
#include "client/core/app_storage.h"
#include "client/smoke/smoke_runner.h"
#include "runtime/binary_messenger.h"
#include "runtime/build_settings.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/listener_list.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace brem {

enum class AppScreen { splash, login, home };
enum class ThemeMode { light, dark };

inline constexpr const char* kAppWindowTitle = "BREM VPN";

// What the self-check needs from the process. The host passes an `exitProcess` that quits the
// application with the code; the defaults read the real environment, write to standard error
// and call std::exit.
struct SmokeHooks {
  EnvironmentGetter environment = readProcessEnvironment;
  std::function<void(int exitCode)> exitProcess = exitProcessNow;
  SmokeLineSink writeLine = writeSmokeLineToStandardError;

  // Flushes standard streams and ends the process with `exitCode`.
  static void exitProcessNow(int exitCode);
};

class BremAppRoot {
 public:
  using Listener = ListenerList::Listener;
  using ListenerId = ListenerList::Id;

  // `systemLanguage` gives the language subtag of the platform locale ("de", "fr", ...).
  // `settingsPath` defaults to AppStorage::defaultPath(); `keyring`, when given, keeps the tokens.
  BremAppRoot(EventLoop& loop, HttpClient& http, BuildSettings settings, BinaryMessenger& clientMessenger,
              std::function<std::string()> systemLanguage,
              std::optional<std::filesystem::path> settingsPath = std::nullopt, SmokeHooks smokeHooks = {},
              std::shared_ptr<SecretBackend> keyring = nullptr);
  ~BremAppRoot();
  BremAppRoot(const BremAppRoot&) = delete;
  BremAppRoot& operator=(const BremAppRoot&) = delete;

  // Starts the start-up on the loop; later calls do nothing. Listeners hear when it finishes.
  void start();

  [[nodiscard]] AppScreen screen() const;
  [[nodiscard]] bool isStarted() const { return static_cast<bool>(authController_); }

  // Called after start-up, on every notification of the session controller, and on every
  // language or theme change; each call means "rebuild".
  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

  [[nodiscard]] const std::string& languageCode() const { return languageCode_; }
  [[nodiscard]] AppLocale locale() const { return localeFromLanguageCode(languageCode_); }
  // The user's choice: normalised, applied and announced at once, then stored as
  // "ui.languageCode" and "ui.languageSource" = "manual" (in that order). Before start-up has
  // opened the store the choice is applied but not stored.
  void setLanguageCode(std::string code);

  [[nodiscard]] ThemeMode themeMode() const { return themeMode_; }
  void toggleTheme();

  // Null until start-up has finished.
  [[nodiscard]] const std::shared_ptr<AppStorage>& storage() const { return storage_; }
  [[nodiscard]] const std::shared_ptr<AuthController>& authController() const { return authController_; }

  [[nodiscard]] EventLoop& loop() const { return loop_; }
  [[nodiscard]] HttpClient& http() const { return http_; }
  [[nodiscard]] const BuildSettings& settings() const { return settings_; }
  [[nodiscard]] BinaryMessenger& clientMessenger() const { return clientMessenger_; }

  // The self-check start hook; see above. Does nothing before start-up has finished.
  void maybeStartSmoke();

 private:
  Task<void> runStartUp();
  Task<void> chooseLanguage(std::shared_ptr<AppStorage> storage);
  void notify();

  EventLoop& loop_;
  HttpClient& http_;
  BuildSettings settings_;
  BinaryMessenger& clientMessenger_;
  std::function<std::string()> systemLanguage_;
  std::optional<std::filesystem::path> settingsPath_;
  SmokeHooks smokeHooks_;
  std::shared_ptr<SecretBackend> keyring_;

  bool startRequested_ = false;
  bool smokeScheduled_ = false;
  std::shared_ptr<AppStorage> storage_;
  std::shared_ptr<AuthController> authController_;
  std::optional<AuthController::ListenerId> authListener_;
  std::string languageCode_ = "en";
  ThemeMode themeMode_ = ThemeMode::dark;
  ListenerList listeners_;

  TaskScope scope_{loop_};
};

}  // namespace brem
