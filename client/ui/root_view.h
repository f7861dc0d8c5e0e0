#pragma once
// BremRootView: the client's root widget. It follows BremAppRoot: the splash while start-up
// runs, then the login screen or the home screen, each wrapped in the gradient background and
// replaced whenever the session controller's status says so. It applies the theme (switching
// with a 200 ms blend) and the language's locale with the layout direction that locale implies.
//
// The home screen's view owns its controller: it is created (and started) when the session is
// signed in and deleted when it is not, which is the screen's start-up and shut-down.
//
// Screens are replaced on the notification that asks for it, and the old one is deleted on the
// next turn of the Qt loop, so nothing still on the stack (the controller that signed in, say)
// is deleted under its own feet.

#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>

#include "client/app/brem_app_root.h"
#include "client/app/url_launcher.h"
#include "client/ui/theme.h"

namespace brem::ui {

class HomeView;
class LoginView;

inline constexpr int kThemeTransitionMs = 200;

class BremRootView final : public QWidget {
 public:
  BremRootView(BremAppRoot& root, UrlLauncher& urls, QWidget* parent = nullptr);
  ~BremRootView() override;

  [[nodiscard]] AppScreen shownScreen() const { return shown_; }
  [[nodiscard]] QWidget* currentScreen() const { return current_; }
  // The login screen while it is shown, else null.
  [[nodiscard]] LoginView* loginView() const;
  // The home screen while it is shown, else null.
  [[nodiscard]] HomeView* homeView() const;
  [[nodiscard]] const BremTheme& theme() const { return theme_; }
  // Ends a running theme transition at once (screenshots, tests).
  void finishThemeTransition();

 private:
  void follow();
  void showScreen(AppScreen screen);
  void applyTheme(const BremTheme& theme);
  void applyLocale();

  BremAppRoot& root_;
  UrlLauncher& urls_;
  BremAppRoot::ListenerId listener_ = 0;
  AppScreen shown_ = AppScreen::splash;
  bool built_ = false;
  QWidget* current_ = nullptr;
  std::function<void(const BremTheme&)> themeScreen_;
  ThemeMode themeMode_ = ThemeMode::dark;
  BremTheme theme_ = BremTheme::darkTheme();
  QVariantAnimation transition_;
  BremTheme transitionFrom_;
  BremTheme transitionTo_;
};

// The splash alone (also used by screenshots).
[[nodiscard]] QWidget* makeSplashScreen(QWidget* parent);

}  // namespace brem::ui
