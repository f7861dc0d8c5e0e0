#pragma once
// HostWindowActions: what the channel handlers ask of the application and its window. The Qt
// program implements it; tests record the calls.
//
// Dock presence on Linux: "regular" means the main window appears in the taskbar and the
// window switcher; "accessory" means it does not (the tray item stays the way back).

#include <vector>
#include <string>

namespace brem {

enum class ActivationPolicy { regular, accessory };

class HostWindowActions {
 public:
  virtual ~HostWindowActions() = default;
  virtual void minimizeWindow() = 0;
  virtual void closeWindow() = 0;
  virtual void showAndFocusWindow() = 0;
  virtual void startWindowDrag() = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void setMenuBarVisible(bool visible) = 0;
  // False when the desktop shows no tray, so a tray item would never be seen; the taskbar
  // entry then stays whatever the Dock setting says, and the settings view can say why.
  [[nodiscard]] virtual bool trayAvailable() const { return true; }
};

class RecordingWindowActions final : public HostWindowActions {
 public:
  void minimizeWindow() override { calls.push_back("minimize"); }
  void closeWindow() override { calls.push_back("close"); }
  void showAndFocusWindow() override { calls.push_back("showAndFocus"); }
  void startWindowDrag() override { calls.push_back("startDrag"); }
  void setActivationPolicy(ActivationPolicy policy) override {
    calls.push_back(policy == ActivationPolicy::regular ? "policy:regular" : "policy:accessory");
  }
  void setMenuBarVisible(bool visible) override { calls.push_back(visible ? "menuBar:show" : "menuBar:hide"); }
  [[nodiscard]] bool trayAvailable() const override { return tray; }
  std::vector<std::string> calls;
  bool tray = true;
};

}  // namespace brem
