/*
 * Shows one screen at a time in a single layout and keeps it matched to the app root. Each
 * notification from the root runs follow(), which applies the locale, swaps the screen if another
 * is wanted, passes the language to a home screen and starts a blend if the theme mode changed.
 * The blend feeds mixed themes to applyTheme(), which reaches the current screen through
 * themeScreen_, a function that showScreen() replaces together with the screen.
 */
#include "client/ui/root_view.h"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "client/app/login_controller.h"
#include "client/ui/home_view.h"
#include "client/ui/login_view.h"
#include "client/ui/widgets.h"

namespace brem::ui {

namespace {

constexpr int kSplashLogoSize = 96;

class SplashScreen final : public QWidget {
 public:
  explicit SplashScreen(QWidget* parent) : QWidget(parent) {
    setObjectName("splash");
    // Without this a child widget paints no background, and the Window colour set below would not
    // show.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(kSplashBackground));
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* logo = new LogoWidget(LogoKind::loading, kSplashLogoSize, this);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* spinner = new Spinner(22, 2, this);
    spinner->setColor(QColor::fromRgba(kSeedColor));
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addStretch(1);
  }
};

}  // namespace

QWidget* makeSplashScreen(QWidget* parent) { return new SplashScreen(parent); }

BremRootView::BremRootView(BremAppRoot& root, UrlLauncher& urls, QWidget* parent)
    : QWidget(parent), root_(root), urls_(urls) {
  setObjectName("brem_root");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  transition_.setDuration(kThemeTransitionMs);
  transition_.setStartValue(0.0);
  transition_.setEndValue(1.0);
  transition_.setEasingCurve(QEasingCurve::InOutQuad);
  // The animation yields only a fraction from 0 to 1; both end themes are read from members at
  // each step, so follow() can change them without reconnecting.
  QObject::connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    applyTheme(BremTheme::mix(transitionFrom_, transitionTo_, value.toDouble()));
  });
  listener_ = root_.addListener([this] { follow(); });
  // The first pass is made by hand, as the root may have settled before anyone listened. built_ is
  // still false, which forces a screen to be built even when the splash is wanted and shown_
  // already says so.
  follow();
}

BremRootView::~BremRootView() { root_.removeListener(listener_); }

HomeView* BremRootView::homeView() const {
  if (!built_ || shown_ != AppScreen::home || !current_) return nullptr;
  return current_->findChild<HomeView*>();
}

LoginView* BremRootView::loginView() const {
  if (!built_ || shown_ != AppScreen::login || !current_) return nullptr;
  return current_->findChild<LoginView*>();
}

void BremRootView::finishThemeTransition() {
  if (transition_.state() == QAbstractAnimation::Running) {
    transition_.stop();
    // stop() leaves the animation at its last value without a final step, so the target theme is
    // applied here.
    applyTheme(transitionTo_);
  }
}

void BremRootView::follow() {
  applyLocale();
  AppScreen wanted = root_.screen();
  if (!built_ || wanted != shown_) showScreen(wanted);
  // Looked up after the swap, so a home screen built just now is covered too; on other screens the
  // pointer is null.
  if (HomeView* home = homeView()) home->setLanguage(root_.languageCode());
  if (root_.themeMode() != themeMode_) {
    themeMode_ = root_.themeMode();
    // The blend starts from the colours on display, so a toggle halfway through turns back without
    // a jump. The stop() is needed because start() does nothing on a running animation.
    transitionFrom_ = theme_;
    transitionTo_ = themeMode_ == ThemeMode::dark ? BremTheme::darkTheme() : BremTheme::lightTheme();
    transition_.stop();
    transition_.start();
  }
}

void BremRootView::applyLocale() {
  const AppLocale appLocale = root_.locale();
  QLocale locale(QString::fromStdString(appLocale.countryCode ? appLocale.languageCode + "_" + *appLocale.countryCode
                                                              : appLocale.languageCode));
  if (this->locale() != locale) {
    setLocale(locale);
    setLayoutDirection(locale.textDirection());
  }
}

void BremRootView::showScreen(AppScreen screen) {
  if (current_) {
    current_->hide();
    layout()->removeWidget(current_);
    current_->deleteLater();
    current_ = nullptr;
  }
  // The function holds bare pointers into the old screen, so it goes with it. For the splash it
  // stays empty.
  themeScreen_ = nullptr;
  built_ = true;
  shown_ = screen;
  switch (screen) {
    case AppScreen::splash:
      current_ = makeSplashScreen(this);
      break;
    case AppScreen::login: {
      // authController() is dereferenced unchecked, so the root may ask for this screen only once
      // that controller exists.
      auto controller = std::make_unique<LoginController>(LoginController::Dependencies{
          root_.loop(), *root_.authController(), root_.settings().webBaseUrl, root_.clientMessenger(), urls_});
      auto* view = new LoginView(std::move(controller), [this] { root_.toggleTheme(); });
      auto* scaffold = new GradientScaffold(view, this);
      themeScreen_ = [scaffold, view](const BremTheme& theme) {
        scaffold->setTheme(theme);
        view->setTheme(theme);
      };
      current_ = scaffold;
      break;
    }
    case AppScreen::home: {
      auto* view = new HomeView(HomeView::Dependencies{root_.loop(), *root_.authController(), root_.http(),
                                                       root_.settings(), root_.clientMessenger(), urls_,
                                                       [this] { root_.toggleTheme(); }, root_.languageCode(),
                                                       [this](std::string code) { root_.setLanguageCode(code); }});
      auto* scaffold = new GradientScaffold(view, this);
      themeScreen_ = [scaffold, view](const BremTheme& theme) {
        scaffold->setTheme(theme);
        view->setTheme(theme);
      };
      current_ = scaffold;
      break;
    }
  }
  layout()->addWidget(current_);
  // theme_ may be a mixture in mid-blend; the new screen joins there and gets the remaining steps
  // through themeScreen_.
  if (themeScreen_) themeScreen_(theme_);
  current_->show();
}

void BremRootView::applyTheme(const BremTheme& theme) {
  // Stored even when no screen takes a theme, so a blend that runs during the splash still gives
  // the next screen the right colours.
  theme_ = theme;
  if (themeScreen_) themeScreen_(theme);
}

}  // namespace brem::ui
