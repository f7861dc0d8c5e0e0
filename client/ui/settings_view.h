#pragma once
// SettingsView: the home screen's settings, drawn from the HomeController it is given (which
// must outlive it). Top to bottom: the header (back arrow, "Settings", the signed-in address),
// the panels "Subscription", "VPN settings", "App settings", "Language" and "Account". The
// message line sits above the scrolled panels, in the dashboard's style, so a failure shows
// wherever the panels are scrolled to, and is announced to assistive technology. The view follows the controller's change notification itself and redraws only
// from its state: a switch whose change the controller refuses snaps back on the next redraw.
//
// On this desktop "Dock" is the taskbar entry and "Menu Bar" the tray icon; where the host
// reports no tray, the "App settings" panel says that the taskbar entry stays.

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/app/home_controller.h"
#include "client/ui/theme.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QScrollArea;

namespace brem::ui {

class BremButton;
class TonalIconButton;
class Panel;
class ToggleSwitch;

class SettingsView final : public QWidget {
 public:
  SettingsView(HomeController& controller, QWidget* parent = nullptr);
  ~SettingsView() override;

  void applyTheme(const BremTheme& theme);
  // The language selector shows `code` ("en" when it is not offered); a choice calls
  // `onChange` with the chosen code (the app shell stores it and rebuilds).
  void setLanguage(std::string code, std::function<void(std::string)> onChange);

  // The widgets, for tests and screenshots.
  [[nodiscard]] QAbstractButton* backButton() const { return back_; }
  [[nodiscard]] QLabel* emailLabel() const { return email_; }
  [[nodiscard]] QLabel* statusValue() const { return statusValue_; }
  [[nodiscard]] QLabel* accessValue() const { return accessValue_; }
  [[nodiscard]] BremButton* subscriptionButton() const { return subscriptionButton_; }
  [[nodiscard]] ToggleSwitch* killSwitch() const { return killSwitch_; }
  [[nodiscard]] ToggleSwitch* autoConnectSwitch() const { return autoConnectSwitch_; }
  [[nodiscard]] ToggleSwitch* tcpModeSwitch() const { return tcpModeSwitch_; }
  [[nodiscard]] ToggleSwitch* menuBarSwitch() const { return menuBarSwitch_; }
  [[nodiscard]] ToggleSwitch* dockSwitch() const { return dockSwitch_; }
  [[nodiscard]] ToggleSwitch* launchAtLoginSwitch() const { return launchAtLoginSwitch_; }
  // The subtitle shown under a switch's title.
  [[nodiscard]] QLabel* subtitleOf(const ToggleSwitch* toggle) const;
  [[nodiscard]] QLabel* trayNote() const { return trayNote_; }
  [[nodiscard]] QComboBox* languageBox() const { return language_; }
  [[nodiscard]] BremButton* signOutButton() const { return signOutButton_; }
  [[nodiscard]] BremButton* deleteButton() const { return deleteButton_; }
  [[nodiscard]] QLabel* messageLine() const { return message_; }
  [[nodiscard]] Panel* messagePanel() const { return messagePanel_; }

 private:
  void build();
  void render();
  // Starts one of the controller's tasks; the view does not wait for it.
  void run(Task<void> task);
  Panel* addPanel(QWidget* parent, const QString& title);
  ToggleSwitch* addSwitchRow(Panel* panel, const QString& title, const QString& subtitle);
  QLabel* addValueRow(Panel* panel, const QString& title);

  HomeController& controller_;
  HomeController::ListenerId listener_ = 0;
  BremTheme theme_ = BremTheme::darkTheme();
  std::string languageCode_ = "en";
  std::function<void(std::string)> onLanguageChange_;
  // Titles and values (text colour), subtitles (muted), and each switch's subtitle.
  std::vector<QLabel*> strongLabels_;
  std::vector<QLabel*> mutedLabels_;
  std::map<const ToggleSwitch*, QLabel*> subtitles_;
  std::vector<ToggleSwitch*> switches_;
  std::vector<Panel*> panels_;

  QScrollArea* scroll_ = nullptr;
  QAbstractButton* back_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* email_ = nullptr;
  QLabel* statusValue_ = nullptr;
  QLabel* accessValue_ = nullptr;
  BremButton* subscriptionButton_ = nullptr;
  ToggleSwitch* killSwitch_ = nullptr;
  ToggleSwitch* autoConnectSwitch_ = nullptr;
  ToggleSwitch* tcpModeSwitch_ = nullptr;
  ToggleSwitch* menuBarSwitch_ = nullptr;
  ToggleSwitch* dockSwitch_ = nullptr;
  ToggleSwitch* launchAtLoginSwitch_ = nullptr;
  QLabel* trayNote_ = nullptr;
  QComboBox* language_ = nullptr;
  BremButton* signOutButton_ = nullptr;
  BremButton* deleteButton_ = nullptr;
  Panel* messagePanel_ = nullptr;
  QLabel* message_ = nullptr;
  // The text last announced, so a redraw for another reason does not repeat it.
  QString announced_;
};

}  // namespace brem::ui
