// The client's root on mock time: start-up with a settings file in a temporary directory, the
// language rules, the theme, and the screen that follows the session.
#include "client/app/brem_app_root.h"

#include <gtest/gtest.h>

#include "runtime/fake_http_client.h"
#include "runtime/fake_secret_backend.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

using testing::runTask;

// The members depend on their order: the HTTP fake and the messenger pair are built from loop_, so
// it must stay above them. Each root is a local of its test or loop pass and goes away before the
// loop and messengers it was given.
class BremAppRootTest : public ::testing::Test {
 protected:
  std::filesystem::path settingsFile() const { return dir_.path() / "client-settings.json"; }

  // Replaces whatever an earlier pass left, so keys missing from the list are truly absent and not
  // inherited. Each write is awaited, and the store is released on return, before a root opens the
  // same file. An empty list stands for a first start.
  void storeSettings(const std::vector<std::pair<const char*, std::string>>& values) {
    // Removing a file that does not exist is no error, so the first call in a test works too.
    std::filesystem::remove(settingsFile());
    auto store = runTask(loop_, KeyValueStore::open(loop_, settingsFile()));
    for (const auto& [key, value] : values) runTask(loop_, store->setString(key, value));
  }

  // Brings a root to the end of start-up. The environment hook finds no variable whatever name is
  // asked for, and the exit hook fails the test, so an unexpected self-check shows up as a
  // failure. A null keyring is the default; only the sign-in test passes one.
  std::unique_ptr<BremAppRoot> startRoot(std::string systemLanguage, std::shared_ptr<SecretBackend> keyring = nullptr) {
    SmokeHooks hooks;
    hooks.environment = [](const char*) { return std::nullopt; };
    hooks.exitProcess = [](int) { ADD_FAILURE() << "no self-check was asked for"; };
    auto root = std::make_unique<BremAppRoot>(
        loop_, http_, BuildSettings::defaults(), pair_.client(), [systemLanguage] { return systemLanguage; },
        settingsFile(), std::move(hooks), std::move(keyring));
    // The count belongs to the fixture and runs on across roots, so tests compare it with a value
    // read just before the step they check.
    root->addListener([this] { ++rebuilds_; });
    root->start();
    // start() only begins the work: until the loop runs, the splash screen must be what is shown.
    EXPECT_EQ(root->screen(), AppScreen::splash);
    EXPECT_TRUE(loop_.runUntil([&] { return root->isStarted(); }));
    return root;
  }

  testing::TempDir dir_;
  MockTimeEventLoop loop_;
  FakeHttpClient http_{loop_};
  MessengerPair pair_{loop_, loop_};
  int rebuilds_ = 0;
};

// A stored code counts only when it is not empty and its source is exactly "manual". Otherwise the
// system language is taken and written back as "auto": with "fr" and "Manual" stored and "es" as
// system language, the store ends as "es" and "auto".
TEST_F(BremAppRootTest, ChoosesTheLanguageByTheManualAndAutomaticRules) {
  struct Case {
    const char* name;
    std::optional<std::string> storedCode;
    std::optional<std::string> storedSource;
    const char* systemLanguage;
    const char* current;
    const char* codeAfter;  // what the store holds after start-up
    const char* sourceAfter;
  };
  const Case cases[] = {
      {"manual choice wins over the system", "fr", "manual", "es", "fr", "fr", "manual"},
      {"manual without a code: system, rewritten as auto", "", "manual", "es", "es", "es", "auto"},
      {"manual with no code at all", std::nullopt, "manual", "hi", "hi", "hi", "auto"},
      {"manual but not offered: shown as en, left stored", "de", "manual", "es", "en", "de", "manual"},
      {"automatic choice follows the system again", "fr", "auto", "ar", "ar", "ar", "auto"},
      {"system language not offered", std::nullopt, std::nullopt, "ja", "en", "en", "auto"},
      {"capitals match nothing (system)", std::nullopt, std::nullopt, "FR", "en", "en", "auto"},
      {"capitals match nothing (stored)", "AR", "manual", "es", "en", "AR", "manual"},
      {"source compared exactly", "fr", "Manual", "es", "es", "es", "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<const char*, std::string>> values;
    // An unset optional leaves the key out altogether, which is a different case from storing an
    // empty string.
    if (c.storedCode) values.emplace_back(keys::kLanguageCode, *c.storedCode);
    if (c.storedSource) values.emplace_back(keys::kLanguageSource, *c.storedSource);
    storeSettings(values);

    auto root = startRoot(c.systemLanguage);
    EXPECT_EQ(root->languageCode(), c.current);
    EXPECT_EQ(root->locale().languageCode, c.current);
    // The stored code may differ from the one shown: a manual "de" is displayed as "en" but must
    // remain "de" in the store.
    EXPECT_EQ(root->storage()->getString(keys::kLanguageCode), c.codeAfter);
    EXPECT_EQ(root->storage()->getString(keys::kLanguageSource), c.sourceAfter);
  }
}

TEST_F(BremAppRootTest, AManualChoiceAppliesAtOnceAndSurvivesARestart) {
  storeSettings({});
  auto root = startRoot("es");
  EXPECT_EQ(root->languageCode(), "es");

  root->setLanguageCode("xx");
  EXPECT_EQ(root->languageCode(), "en") << "normalised";

  int before = rebuilds_;
  root->setLanguageCode("ar");
  EXPECT_EQ(root->languageCode(), "ar");
  EXPECT_EQ(rebuilds_, before + 1) << "rebuilt before anything is stored";
  EXPECT_TRUE(loop_.runUntil([&] { return root->storage()->getString(keys::kLanguageSource) == "manual"; }));
  EXPECT_EQ(root->storage()->getString(keys::kLanguageCode), "ar");
  // Writes reach the file in order and each carries everything written before it, so once one
  // more write is on disk the choice is too.
  runTask(loop_, root->storage()->store().setString("test.flush", "1"));
  root.reset();

  // The system language is now "fr", so "ar" can only have come from the file.
  auto restarted = startRoot("fr");
  EXPECT_EQ(restarted->languageCode(), "ar");
}

TEST_F(BremAppRootTest, ThemeStartsDarkEveryTimeAndScreenFollowsTheSession) {
  storeSettings({});
  auto root = startRoot("en");
  EXPECT_EQ(root->themeMode(), ThemeMode::dark);
  EXPECT_EQ(root->screen(), AppScreen::login);

  root->toggleTheme();
  EXPECT_EQ(root->themeMode(), ThemeMode::light);
  // Two more toggles pass through dark and end on light, so the root below is destroyed in the
  // mode that is not the default. A stored theme would then show up at the next start.
  root->toggleTheme();
  root->toggleTheme();
  EXPECT_EQ(root->themeMode(), ThemeMode::light);

  int before = rebuilds_;
  runTask(loop_, root->authController()->importSessionTokens("user@example.com", 3600, "id", "refresh"));
  EXPECT_EQ(root->screen(), AppScreen::home);
  EXPECT_GT(rebuilds_, before);
  runTask(loop_, root->authController()->signOut());
  EXPECT_EQ(root->screen(), AppScreen::login);

  root.reset();
  EXPECT_EQ(startRoot("en")->themeMode(), ThemeMode::dark) << "the theme is not stored";
}

TEST_F(BremAppRootTest, TheStartUpsAutoConnectIsLeftOnlyToAStartThatIsSignedIn) {
  // Two hours past the mock loop's wall-clock start, so no refresh is needed.
  const std::string expiry = std::to_string(1767225600 + 7200);
  // The test keeps its own reference, so it can look into the keyring while the root uses it.
  auto keyring = std::make_shared<FakeSecretBackend>();
  // The session starts out in the settings file; start-up has to find it there and move the token
  // to the keyring.
  storeSettings({{keys::kAuthIdToken, "id"}, {keys::kAuthEmail, "user@example.com"}, {keys::kAuthIdTokenExpiry, expiry}});
  {
    // The inner scope destroys this root before the settings file is replaced for the second
    // start.
    auto root = startRoot("en", keyring);
    EXPECT_EQ(root->screen(), AppScreen::home);
    EXPECT_EQ(keyring->item(keys::kAuthIdToken), "id") << "the token went to the keyring";
    EXPECT_TRUE(root->storage()->claimStartUpAutoConnect());
  }
  storeSettings({});
  // Neither the file nor a keyring holds a session now, so this start ends on the login screen and
  // has no auto-connect to claim.
  auto root = startRoot("en");
  EXPECT_EQ(root->screen(), AppScreen::login);
  EXPECT_FALSE(root->storage()->claimStartUpAutoConnect()) << "a sign-in later in this run does not connect";
}

}  // namespace
}  // namespace brem
