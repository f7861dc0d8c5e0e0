#pragma once
// HomeView: the signed-in screen drawn from a HomeController — the top bar (theme,
// notifications, account menu) and, under it, the dashboard or the settings view with a 180 ms
// cross-fade between them.
//
// Dashboard, two columns 12 : 8. Left: the "Connection" panel (state, Connect/Disconnect,
// Refresh — or Unblock in its place while the kill switch blocks —, the Location menu,
// "Selected: ", "Subscription: ") and the "Servers" list (Auto first, then one row per region,
// the chosen one checked). Right: the globe panel and, when there is one, the message line in
// its own panel. The Location menu and the rows are inert
// while something runs or the tunnel is up. Every control is reachable with Tab and has an
// accessible name.
//
// The view owns its controller (and what the controller borrows from it: the dialogs and the
// auth-callback handling) and starts it when constructed: showing the screen and starting it
// are the same moment, and deleting the view is the screen's shut-down. The window becoming
// active again is "the application returns to the foreground" (the controller's resume).

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QStackedLayout>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "client/app/home_auth_callbacks.h"
#include "client/app/home_controller.h"
#include "client/ui/globe_panel.h"
#include "client/ui/theme.h"
#include "client/ui/widgets.h"

namespace brem::ui {

inline constexpr int kHomeCrossFadeMs = 180;
inline constexpr QRgb kReconnectingAmber = 0xFFD99A00;
inline constexpr QRgb kBlockedRed = 0xFFFF5A5F;
// Item data of the Location menu and the server rows: the region identifier.
inline constexpr int kRegionIdRole = Qt::UserRole + 1;

namespace home_text {
inline constexpr const char* kConnection = "Connection";
inline constexpr const char* kProtected = "Protected";
inline constexpr const char* kNotConnected = "Not connected";
inline constexpr const char* kReconnecting = "Reconnecting…";
inline constexpr const char* kBlocked = "Blocked by the kill switch";
inline constexpr const char* kBlockedDetail =
    "Nothing leaves this computer outside the VPN until you connect or unblock.";
inline constexpr const char* kUnblock = "Unblock";
inline constexpr const char* kConnect = "Connect";
inline constexpr const char* kDisconnect = "Disconnect";
inline constexpr const char* kRefresh = "Refresh";
inline constexpr const char* kLocation = "Location";
inline constexpr const char* kAutoFastest = "Auto (fastest)";
inline constexpr const char* kOffline = " (offline)";
inline constexpr const char* kSelected = "Selected: ";
inline constexpr const char* kSubscription = "Subscription: ";
inline constexpr const char* kServers = "Servers";
inline constexpr const char* kUpdateAvailable = "Update available";
inline constexpr const char* kNotifications = "Notifications";
inline constexpr const char* kAccount = "Account";
inline constexpr const char* kSettings = "Settings";
inline constexpr const char* kHelp = "Help";
inline constexpr const char* kLogOut = "Log out";
}  // namespace home_text

class NotificationButton;
class SettingsView;
class CrossFadeStack;

class HomeView final : public QWidget {
 public:
  struct Dependencies {
    EventLoop& loop;
    AuthController& auth;
    HttpClient& http;
    BuildSettings settings;
    BinaryMessenger& messenger;
    UrlLauncher& urls;
    std::function<void()> toggleTheme;
    // The language shown in the settings and the user's choice of another (the app shell's).
    std::string languageCode = "en";
    std::function<void(std::string)> changeLanguage;
    // Replaces the real dialogs (tests); not owned, must outlive the view.
    HomeDialogs* dialogs = nullptr;
  };

  explicit HomeView(Dependencies deps, QWidget* parent = nullptr);
  ~HomeView() override;

  void setTheme(const BremTheme& theme);
  void setLanguage(const std::string& code);
  [[nodiscard]] HomeController& controller() const { return *controller_; }

  // The widgets, for tests and screenshots.
  [[nodiscard]] TonalIconButton* themeButton() const { return themeButton_; }
  [[nodiscard]] QAbstractButton* notificationsButton() const;
  [[nodiscard]] bool showsUpdateDot() const;
  [[nodiscard]] bool showsUpdateProgress() const;
  [[nodiscard]] TonalIconButton* accountButton() const { return accountButton_; }
  [[nodiscard]] QMenu* accountMenu() const { return accountMenu_; }
  [[nodiscard]] QLabel* stateLine() const { return stateLine_; }
  // Under the state line while blocked; hidden otherwise.
  [[nodiscard]] QLabel* stateDetail() const { return stateDetail_; }
  [[nodiscard]] BremButton* connectButton() const { return connectButton_; }
  // Beside Connect while blocked; hidden otherwise.
  [[nodiscard]] BremButton* unblockButton() const { return unblockButton_; }
  [[nodiscard]] BremButton* refreshButton() const { return refreshButton_; }
  [[nodiscard]] QComboBox* locationMenu() const { return location_; }
  [[nodiscard]] QLabel* selectedLine() const { return selectedLine_; }
  [[nodiscard]] QLabel* subscriptionLine() const { return subscriptionLine_; }
  [[nodiscard]] QListWidget* serverList() const { return servers_; }
  [[nodiscard]] GlobePanel* globePanel() const { return globe_; }
  [[nodiscard]] QWidget* messagePanel() const { return messagePanel_; }
  [[nodiscard]] QLabel* messageLine() const { return message_; }
  [[nodiscard]] QWidget* dashboard() const { return dashboard_; }
  [[nodiscard]] SettingsView* settingsPage() const { return settingsPage_; }
  // The page the cross-fade shows (or is fading to).
  [[nodiscard]] QWidget* shownPage() const;
  // Ends a running cross-fade at once (screenshots, tests).
  void finishCrossFade();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildTopBar();
  QWidget* buildDashboard();
  void render();
  void renderRegions();
  void run(Task<void> task);
  void restyle();

  EventLoop& loop_;
  std::function<void()> toggleTheme_;
  std::string languageCode_;
  std::function<void(std::string)> changeLanguage_;
  // Declared before the controller: it borrows them until it is gone.
  HomeAuthCallbacks callbacks_;
  std::unique_ptr<HomeDialogs> ownedDialogs_;
  std::unique_ptr<HomeController> controller_;
  HomeController::ListenerId listener_ = 0;
  BremTheme theme_ = BremTheme::darkTheme();
  QWidget* watchedWindow_ = nullptr;

  TonalIconButton* themeButton_ = nullptr;
  NotificationButton* notifications_ = nullptr;
  TonalIconButton* accountButton_ = nullptr;
  QMenu* accountMenu_ = nullptr;
  CrossFadeStack* pages_ = nullptr;
  QWidget* dashboard_ = nullptr;
  SettingsView* settingsPage_ = nullptr;
  std::vector<Panel*> panels_;
  std::vector<QLabel*> headings_;
  std::vector<QLabel*> mutedLabels_;
  QLabel* stateLine_ = nullptr;
  QLabel* stateDetail_ = nullptr;
  BremButton* connectButton_ = nullptr;
  BremButton* unblockButton_ = nullptr;
  BremButton* refreshButton_ = nullptr;
  QComboBox* location_ = nullptr;
  QLabel* selectedLine_ = nullptr;
  QLabel* subscriptionLine_ = nullptr;
  QListWidget* servers_ = nullptr;
  GlobePanel* globe_ = nullptr;
  Panel* messagePanel_ = nullptr;
  QLabel* message_ = nullptr;
  // The message line last announced, so a redraw for another reason does not repeat it.
  QString announced_;
  // What the Location menu and the server list were last built from.
  std::vector<std::string> shownMenu_;
  std::vector<ServerVisual> shownRows_;
};

}  // namespace brem::ui
