#include "client/app/brem_app_root.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/diagnostics.h"
#include "runtime/errors.h"

namespace brem {

namespace {

constexpr const char* kManualSource = "manual";
constexpr const char* kAutoSource = "auto";

// A setting of the wrong type (a hand-edited file) reads like a missing one.
std::optional<std::string> readText(const AppStorage& storage, const char* key) {
  try {
    return storage.getString(key);
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// Failures here are not the user's business: the language already applies for this run.
Task<void> storeLanguage(std::shared_ptr<AppStorage> storage, std::string code, std::string source) {
  std::exception_ptr failure;
  try {
    co_await storage->setString(keys::kLanguageCode, std::move(code));
    co_await storage->setString(keys::kLanguageSource, std::move(source));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) diagnostic("Could not store the language choice: " + displayFormOf(failure));
}

// Owns everything the self-check needs, so the run is safe even if the root goes away first.
Task<void> runSmokeThenExit(EventLoop& loop, std::shared_ptr<SmokeRunner> runner,
                            std::shared_ptr<AuthController> controller, std::function<void(int)> exitProcess) {
  // After the current turn, so the first screen is drawn before the check begins.
  co_await yieldToLoop(loop);
  int exitCode = co_await runner->run(*controller);
  exitProcess(exitCode);
}

}  // namespace

void SmokeHooks::exitProcessNow(int exitCode) {
  std::fflush(nullptr);
  std::exit(exitCode);
}

BremAppRoot::BremAppRoot(EventLoop& loop, HttpClient& http, BuildSettings settings, BinaryMessenger& clientMessenger,
                         std::function<std::string()> systemLanguage, std::optional<std::filesystem::path> settingsPath,
                         SmokeHooks smokeHooks, std::shared_ptr<SecretBackend> keyring)
    : loop_(loop),
      http_(http),
      settings_(std::move(settings)),
      clientMessenger_(clientMessenger),
      systemLanguage_(std::move(systemLanguage)),
      settingsPath_(std::move(settingsPath)),
      smokeHooks_(std::move(smokeHooks)),
      keyring_(std::move(keyring)) {}

BremAppRoot::~BremAppRoot() {
  // The controller may outlive the root (a running self-check holds it).
  if (authController_ && authListener_) authController_->removeListener(*authListener_);
}

void BremAppRoot::start() {
  if (startRequested_) return;
  startRequested_ = true;
  scope_.spawn(runStartUp(), [](std::exception_ptr error) {
    // No error screen: the splash stays, as it does when the store cannot be opened.
    diagnostic("Client start-up failed: " + displayFormOf(error));
  });
}

Task<void> BremAppRoot::runStartUp() {
  std::shared_ptr<AppStorage> storage = co_await AppStorage::create(loop_, settingsPath_, keyring_);
  auto controller = std::make_shared<AuthController>(loop_, storage, http_, settings_);
  co_await controller->init();
  // Auto-connect belongs to a program started signed in; a sign-in later in the run is not a start.
  if (controller->state().status != AuthStatus::signedIn) (void)storage->claimStartUpAutoConnect();
  co_await chooseLanguage(storage);

  storage_ = std::move(storage);
  authController_ = std::move(controller);
  authListener_ = authController_->addListener([this] { notify(); });
  notify();
}

Task<void> BremAppRoot::chooseLanguage(std::shared_ptr<AppStorage> storage) {
  std::optional<std::string> storedCode = readText(*storage, keys::kLanguageCode);
  std::optional<std::string> storedSource = readText(*storage, keys::kLanguageSource);
  if (storedSource == kManualSource && storedCode && !storedCode->empty()) {
    languageCode_ = normalizeLanguageCode(*storedCode);
    co_return;
  }
  // An automatic choice is derived again at every start, so it follows the system's language.
  std::string code = normalizeLanguageCode(systemLanguage_());
  languageCode_ = code;
  // Written only when it changed: the home screen waits for this, and a write is synced.
  if (storedSource == kAutoSource && storedCode == code) co_return;
  co_await storeLanguage(std::move(storage), std::move(code), kAutoSource);
}

AppScreen BremAppRoot::screen() const {
  if (!authController_) return AppScreen::splash;
  return authController_->state().status == AuthStatus::signedIn ? AppScreen::home : AppScreen::login;
}

BremAppRoot::ListenerId BremAppRoot::addListener(Listener listener) { return listeners_.add(std::move(listener)); }

void BremAppRoot::removeListener(ListenerId id) { listeners_.remove(id); }

void BremAppRoot::notify() {
  // Every notification is a rebuild of the root, and every rebuild after start-up runs the hook.
  maybeStartSmoke();
  listeners_.notify();
}

void BremAppRoot::setLanguageCode(std::string code) {
  std::string normalized = normalizeLanguageCode(code);
  languageCode_ = normalized;
  // The new locale applies before anything is stored.
  notify();
  if (!storage_) return;
  spawn(loop_, storeLanguage(storage_, std::move(normalized), kManualSource));
}

void BremAppRoot::toggleTheme() {
  themeMode_ = themeMode_ == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark;
  notify();
}

void BremAppRoot::maybeStartSmoke() {
  if (!authController_ || smokeScheduled_) return;
  if (smokeHooks_.environment(smoke::kTestVariable) != "1") return;
  smokeScheduled_ = true;
  auto runner = std::make_shared<SmokeRunner>(loop_, http_, settings_, clientMessenger_, smokeHooks_.environment,
                                              smokeHooks_.writeLine);
  spawn(loop_, runSmokeThenExit(loop_, std::move(runner), authController_, smokeHooks_.exitProcess));
}

}  // namespace brem
